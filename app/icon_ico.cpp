// Writes the program's icon, as the program itself draws it, to a Windows .ico for the
// programs' resources: one 32 x 32 picture with 16 colours, all of it opaque. Built for
// the build machine (app/host), since it runs during the Windows builds.
//   tillkick_icon_ico OUT.ico
#include <cstdint>
#include <cstdio>
#include <vector>

#include "app/icon.h"

namespace {

void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUT.ico\n", argv[0]);
    return 2;
  }
  const vcl::TIcon& icon = ProgramIcon();
  const uint32_t w = static_cast<uint32_t>(icon.Width), h = static_cast<uint32_t>(icon.Height);
  if (w != 32 || h != 32 || icon.Palette.size() != 16 || icon.Indices.size() != w * h) {
    std::fprintf(stderr, "%s: the program icon is not 32 x 32 with 16 colours\n", argv[0]);
    return 1;
  }
  for (uint8_t index : icon.Indices) {
    if (index >= 16) {
      std::fprintf(stderr, "%s: a pixel has no palette entry\n", argv[0]);
      return 1;
    }
  }
  const uint32_t xor_row = w / 2;                // 4 bits a pixel, a multiple of 4 bytes
  const uint32_t and_row = (w / 8 + 3) / 4 * 4;  // 1 bit a pixel, padded to 4 bytes
  const uint32_t image_size = 40 + 16 * 4 + (xor_row + and_row) * h;

  std::vector<uint8_t> out;
  // ICONDIR and its one ICONDIRENTRY.
  Put16(out, 0);
  Put16(out, 1);  // an icon
  Put16(out, 1);  // one picture
  out.push_back(static_cast<uint8_t>(w));
  out.push_back(static_cast<uint8_t>(h));
  out.push_back(16);  // colours
  out.push_back(0);
  Put16(out, 1);  // planes
  Put16(out, 4);  // bits a pixel
  Put32(out, image_size);
  Put32(out, 6 + 16);
  // BITMAPINFOHEADER; the height counts the colour picture and the mask.
  Put32(out, 40);
  Put32(out, w);
  Put32(out, 2 * h);
  Put16(out, 1);
  Put16(out, 4);
  Put32(out, 0);  // BI_RGB
  Put32(out, (xor_row + and_row) * h);
  Put32(out, 0);
  Put32(out, 0);
  Put32(out, 16);
  Put32(out, 0);
  for (const uint32_t rgb : icon.Palette) Put32(out, rgb & 0xFFFFFF);  // B, G, R, 0
  // Rows bottom-up, two pixels a byte, the left one in the high half.
  for (uint32_t y = h; y-- > 0;) {
    for (uint32_t x = 0; x < w; x += 2) {
      out.push_back(
          static_cast<uint8_t>(icon.Indices[y * w + x] << 4 | icon.Indices[y * w + x + 1]));
    }
  }
  out.insert(out.end(), and_row * h, 0);  // every pixel opaque

  FILE* f = std::fopen(argv[1], "wb");
  if (!f || std::fwrite(out.data(), 1, out.size(), f) != out.size() || std::fclose(f) != 0) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[1]);
    return 1;
  }
  return 0;
}
