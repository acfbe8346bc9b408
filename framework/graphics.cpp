/*
 * Expands an icon's palette indices to RGB pixels.
 */
#include "framework/graphics.h"

#include <cstddef>

namespace vcl {

std::vector<uint32_t> IconRgb(const TIcon& icon) {
  const size_t n = static_cast<size_t>(icon.Width) * static_cast<size_t>(icon.Height);
  if (icon.Width <= 0 || icon.Height <= 0 || icon.Indices.size() < n) return {};
  std::vector<uint32_t> rgb(n);
  for (size_t p = 0; p < n; ++p) {
    const uint8_t index = icon.Indices[p];
    // An index beyond the palette yields black; the entry's top byte is masked off.
    rgb[p] = index < icon.Palette.size() ? icon.Palette[index] & 0x00FFFFFFu : 0;
  }
  return rgb;
}

}  // namespace vcl
