#include <array>

#include "app/IOApp.h"

namespace {

using vcl::ControlKind;
using vcl::TFont;
using vcl::TFontCharset;

TFont MakeFont(const char* name, int height, int size, bool bold, vcl::TColor color,
               TFontCharset charset) {
  TFont f;
  f.Name = name;
  f.Height = height;
  f.Size = size;
  f.Bold = bold;
  f.Color = color;
  f.Charset = charset;
  return f;
}

// Pixel font for the logo's lettering: 5 columns by 7 rows, one string per row.
const std::array<const char*, 7>& Glyph(char c) {
  static const std::array<const char*, 7> T = {"#####", "..#..", "..#..", "..#..",
                                               "..#..", "..#..", "..#.."};
  static const std::array<const char*, 7> I = {".###.", "..#..", "..#..", "..#..",
                                               "..#..", "..#..", ".###."};
  static const std::array<const char*, 7> L = {"#....", "#....", "#....", "#....",
                                               "#....", "#....", "#####"};
  static const std::array<const char*, 7> K = {"#...#", "#..#.", "#.#..", "##...",
                                               "#.#..", "#..#.", "#...#"};
  static const std::array<const char*, 7> C = {".###.", "#...#", "#....", "#....",
                                               "#....", "#...#", ".###."};
  switch (c) {
    case 'T':
      return T;
    case 'I':
      return I;
    case 'L':
      return L;
    case 'K':
      return K;
    default:
      return C;
  }
}

// Our own logo: a cash drawer beside the lettering, 170 x 35 at 24 bits. The box that
// shows it is smaller, so everything that matters sits in the top-left 161 x 33.
const vcl::TBitmap& Logo() {
  static const vcl::TBitmap logo = [] {
    vcl::TBitmap b;
    b.Width = 170;
    b.Height = 35;
    b.Pixels.assign(static_cast<size_t>(b.Width * b.Height * 3), 0);
    auto put = [&b](int x, int y, uint8_t r, uint8_t g, uint8_t bl) {
      if (x < 0 || y < 0 || x >= b.Width || y >= b.Height) return;
      const size_t i = static_cast<size_t>((y * b.Width + x) * 3);
      b.Pixels[i] = r;
      b.Pixels[i + 1] = g;
      b.Pixels[i + 2] = bl;
    };
    for (int y = 0; y < b.Height; ++y) {
      for (int x = 0; x < b.Width; ++x) {
        // Pale background that darkens slightly to the right.
        const auto shade = static_cast<uint8_t>(240 - x / 12);
        put(x, y, shade, shade, 248);
      }
    }
    // The drawer: a navy cabinet with a lighter tray pulled out and a coin slot.
    for (int y = 6; y < 28; ++y)
      for (int x = 4; x < 34; ++x) put(x, y, 0, 0, 128);
    for (int y = 18; y < 26; ++y)
      for (int x = 8; x < 40; ++x) put(x, y, 90, 110, 200);
    for (int x = 14; x < 24; ++x) put(x, 11, 230, 190, 40);
    for (int x = 14; x < 24; ++x) put(x, 12, 230, 190, 40);
    // Lettering at three pixels a dot.
    const char* word = "TILLKICK";
    int pen = 46;
    for (const char* p = word; *p; ++p) {
      const auto& g = Glyph(*p);
      for (int row = 0; row < 7; ++row)
        for (int col = 0; col < 5; ++col)
          if (g[static_cast<size_t>(row)][col] == '#')
            for (int dy = 0; dy < 2; ++dy)
              for (int dx = 0; dx < 2; ++dx) put(pen + col * 2 + dx, 8 + row * 2 + dy, 0, 0, 128);
      pen += 14;
    }
    // An accent stripe under the lettering.
    for (int x = 46; x < 156; ++x) {
      put(x, 26, 200, 60, 30);
      put(x, 27, 200, 60, 30);
    }
    return b;
  }();
  return logo;
}

vcl::ControlLayout Control(ControlKind kind, const char* name, int left, int top, int width,
                           int height) {
  vcl::ControlLayout c;
  c.kind = kind;
  c.name = name;
  c.left = left;
  c.top = top;
  c.width = width;
  c.height = height;
  return c;
}

}  // namespace

vcl::FormLayout MainWindowLayout(const Profile& profile) {
  using vcl::clNavy;
  using vcl::clWindowText;
  const TFont sans8 = MakeFont("MS Sans Serif", 11, 8, false, clWindowText, TFontCharset::Default);

  vcl::FormLayout f;
  f.name = "Form1";
  f.caption = "Form1";
  f.left = profile.window_left;
  f.top = profile.window_top;
  f.client_width = 363;
  f.client_height = 114;
  f.border_icon_minimize = true;
  f.border_icon_maximize = false;
  f.color = vcl::clBtnFace;
  f.font = sans8;
  f.on_create = "FormCreate";
  f.on_close = "FormClose";

  auto main_msg = Control(ControlKind::Label, "MainMsg", 0, 101, 363, 13);
  main_msg.font = MakeFont("MS Sans Serif", 11, 8, false, clNavy, TFontCharset::Default);
  main_msg.align = vcl::TAlign::alBottom;

  auto draw_status = Control(ControlKind::Label, "DrawStatus", 208, 56, 6, 27);
  draw_status.font = MakeFont("Arial Black", 19, 14, true, clNavy, TFontCharset::Ansi);
  draw_status.auto_size = true;

  auto label1 = Control(ControlKind::Label, "Label1", 304, 32, 54, 13);
  label1.caption = profile.version_text;
  label1.font = MakeFont("MS Serif", 11, 8, false, clWindowText, TFontCharset::Ansi);

  auto image1 = Control(ControlKind::Image, "Image1", 200, 0, 161, 33);
  image1.picture = &Logo();

  auto label2 = Control(ControlKind::Label, "Label2", 8, 8, 88, 20);
  label2.caption = profile.model_text;
  label2.font = MakeFont("MS Sans Serif", 16, 12, true, clNavy, TFontCharset::Default);

  auto bitbtn1 = Control(ControlKind::BitBtn, "BitBtn1", 8, 40, 129, 49);
  bitbtn1.caption = "Send Signal";
  bitbtn1.font = MakeFont("MS Sans Serif", 16, 12, true, clWindowText, TFontCharset::Default);
  bitbtn1.enabled = false;
  bitbtn1.tab_order = 0;
  bitbtn1.event = "BitBtn1Click";

  auto button1 = Control(ControlKind::Button, "Button1", 424, 24, 57, 25);
  button1.caption = "Button1";
  button1.visible = false;
  button1.tab_order = 1;
  button1.event = "Button1Click";

  auto memo1 = Control(ControlKind::Memo, "Memo1", 424, 64, 121, 41);
  memo1.visible = false;
  memo1.tab_order = 2;
  memo1.scroll_bars = vcl::TScrollStyle::ssBoth;

  auto timer1 = Control(ControlKind::Timer, "Timer1", 0, 0, 0, 0);
  timer1.enabled = false;
  timer1.interval = 200;
  timer1.event = "Timer1Timer";

  f.controls = {main_msg, draw_status, label1, image1, label2, bitbtn1, button1, memo1, timer1};
  return f;
}
