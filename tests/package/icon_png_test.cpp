// The desktop icon is the window's icon: same size, and every pixel the colour the
// program's palette gives it.
#include <gtest/gtest.h>
#include <png.h>

#include <vector>

#include "app/icon.h"

namespace {

// rgb holds three bytes per pixel, row after row; width and height stay zero when reading fails.
struct Decoded {
  png_uint_32 width = 0, height = 0;
  std::vector<png_byte> rgb;
};

Decoded Read(const char* path) {
  Decoded d;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  // On failure, Read records it and returns the zero sizes, so the caller's ASSERTs stop the test
  // before any pixel is indexed.
  if (!png_image_begin_read_from_file(&image, path)) {
    ADD_FAILURE() << path << ": " << image.message;
    return d;
  }
  image.format = PNG_FORMAT_RGB;
  d.rgb.resize(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, d.rgb.data(), 0, nullptr)) {
    ADD_FAILURE() << path << ": " << image.message;
    return d;
  }
  d.width = image.width;
  d.height = image.height;
  return d;
}

TEST(IconPng, MatchesTheProgramIconPixelForPixel) {
  const vcl::TIcon& icon = ProgramIcon();
  const Decoded png = Read(TILLKICK_ICON_PNG);
  ASSERT_EQ(png.width, 32u);
  ASSERT_EQ(png.height, 32u);
  ASSERT_EQ(icon.Width, 32);
  ASSERT_EQ(icon.Height, 32);
  int wrong = 0;
  for (size_t p = 0; p < 32 * 32; ++p) {
    // Each pixel is packed as 0xRRGGBB to compare with its palette entry; bytes 0x12, 0x34, 0x56
    // give 0x123456.
    const uint32_t want = icon.Palette.at(icon.Indices.at(p));
    const uint32_t got = (uint32_t{png.rgb[p * 3]} << 16) | (uint32_t{png.rgb[p * 3 + 1]} << 8) |
                         uint32_t{png.rgb[p * 3 + 2]};
    // Every mismatch is counted, but only the first five are printed.
    if (got != want && wrong++ < 5)
      ADD_FAILURE() << "pixel " << p % 32 << "," << p / 32 << ": " << std::hex << got << ", want "
                    << want;
  }
  EXPECT_EQ(wrong, 0);
}

}  // namespace
