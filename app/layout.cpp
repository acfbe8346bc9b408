/*
 * Describes the main window as data: a fixed 363 x 114 client area at the profile's position, its
 * fonts, nine controls with their places and starting states, and the handler names that the
 * window's method table resolves. The profile also supplies the version and model texts, and the
 * picture comes from ProgramLogo. Button1 and Memo1 start at left 424, past the client width, and
 * are hidden. The send button and the poll timer start disabled.
 */
#include "app/IOApp.h"
#include "profiles/profile.h"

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
  // Each font gives both a height in pixels and a size in points, here 11 and 8.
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

  // Aligned to the bottom across the full width: top 101 plus height 13 reaches the client height
  // of 114.
  auto main_msg = Control(ControlKind::Label, "MainMsg", 0, 101, 363, 13);
  main_msg.font = MakeFont("MS Sans Serif", 11, 8, false, clNavy, TFontCharset::Default);
  main_msg.align = vcl::TAlign::alBottom;

  // Its width of 6 is only a start; with auto size the label grows to fit "Draw Open" or "Draw
  // Close".
  auto draw_status = Control(ControlKind::Label, "DrawStatus", 208, 56, 6, 27);
  draw_status.font = MakeFont("Arial Black", 19, 14, true, clNavy, TFontCharset::Ansi);
  draw_status.auto_size = true;

  auto label1 = Control(ControlKind::Label, "Label1", 304, 32, 54, 13);
  label1.caption = profile.version_text;
  label1.font = MakeFont("MS Serif", 11, 8, false, clWindowText, TFontCharset::Ansi);

  // The box is 161 x 33 while the logo is drawn 170 x 35, so only its top-left part shows.
  auto image1 = Control(ControlKind::Image, "Image1", 200, 0, 161, 33);
  image1.picture = &ProgramLogo();

  auto label2 = Control(ControlKind::Label, "Label2", 8, 8, 88, 20);
  label2.caption = profile.model_text;
  label2.font = MakeFont("MS Sans Serif", 16, 12, true, clNavy, TFontCharset::Default);

  auto bitbtn1 = Control(ControlKind::BitBtn, "BitBtn1", 8, 40, 129, 49);
  bitbtn1.caption = "Send Signal";
  bitbtn1.font = MakeFont("MS Sans Serif", 16, 12, true, clWindowText, TFontCharset::Default);
  // Stays off until the first poll tick finds the drawer closed.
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
  // Runs every 200 ms once start-up's pin-role check enables it.
  timer1.enabled = false;
  timer1.interval = 200;
  timer1.event = "Timer1Timer";

  f.controls = {main_msg, draw_status, label1, image1, label2, bitbtn1, button1, memo1, timer1};
  return f;
}
