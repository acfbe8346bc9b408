// The program's icon, which the window shows and the build writes for the desktop and the
// Windows resources. It needs nothing but the picture type, so a build-machine tool can
// draw it too.
#include "app/icon.h"

const vcl::TIcon& ProgramIcon() {
  static const vcl::TIcon icon = [] {
    vcl::TIcon i;
    i.Width = 32;
    i.Height = 32;
    // The classic 16-colour palette.
    i.Palette = {0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0xC0C0C0,
                 0x808080, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF};
    i.Indices.assign(32 * 32, 15);
    auto fill = [&i](int x0, int y0, int x1, int y1, uint8_t c) {
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) i.Indices[static_cast<size_t>(y * 32 + x)] = c;
    };
    fill(2, 6, 30, 28, 4);    // cabinet, navy
    fill(4, 18, 28, 26, 8);   // drawer front, grey
    fill(12, 21, 20, 23, 0);  // handle
    fill(10, 9, 22, 12, 11);  // coin slot, yellow
    return i;
  }();
  return icon;
}
