// Writes the program's icon, as the program itself draws it, to a PNG for the desktop.
//   tillkick_icon_png OUT.png
#include <png.h>

#include <cstdio>
#include <vector>

#include "app/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.png\n", argv[0]);
    return 2;
  }
  const vcl::TIcon& icon = ProgramIcon();
  const size_t n = static_cast<size_t>(icon.Width) * static_cast<size_t>(icon.Height);
  if (icon.Width <= 0 || icon.Height <= 0 || icon.Indices.size() < n || icon.Palette.empty() ||
      icon.Palette.size() > 256) {
    std::fprintf(stderr, "%s: the program icon is malformed\n", argv[0]);
    return 1;
  }
  // A palette image keeps the icon's own indices; no colour is lost or merged.
  std::vector<png_color> palette;
  for (const uint32_t rgb : icon.Palette)
    palette.push_back({static_cast<png_byte>(rgb >> 16), static_cast<png_byte>(rgb >> 8),
                       static_cast<png_byte>(rgb)});
  for (size_t p = 0; p < n; ++p) {
    if (icon.Indices[p] >= icon.Palette.size()) {
      std::fprintf(stderr, "%s: pixel %zu has no palette entry\n", argv[0], p);
      return 1;
    }
  }

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(icon.Width);
  image.height = static_cast<png_uint_32>(icon.Height);
  image.format = PNG_FORMAT_RGB_COLORMAP;
  image.colormap_entries = static_cast<png_uint_32>(palette.size());
  if (!png_image_write_to_file(&image, argv[1], 0, icon.Indices.data(), icon.Width,
                               palette.data())) {
    std::fprintf(stderr, "%s: %s\n", argv[0], image.message);
    return 1;
  }
  return 0;
}
