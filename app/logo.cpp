// The logo beside the model name, drawn in code.
#include <array>

#include "app/IOApp.h"

namespace {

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

}  // namespace

// Our own logo: a cash drawer beside the lettering, 170 x 35 at 24 bits. The box that
// shows it is smaller, so everything that matters sits in the top-left 161 x 33.
const vcl::TBitmap& ProgramLogo() {
  static const vcl::TBitmap logo = [] {
    vcl::TBitmap b;
    b.Width = 170;
    b.Height = 35;
    b.Description = "TILLKICK logo";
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
