// Colours, fonts, brushes, the window icon and pictures on GDI.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "framework/graphics.h"
#include "framework/win32/windows_api.h"

namespace vcl::win32 {

// Plain colours as they are; system colours from the system.
COLORREF ColorOf(TColor c);

// Fonts and brushes, made on first use and deleted with the cache.
class GdiCache {
 public:
  GdiCache() = default;
  ~GdiCache();
  GdiCache(const GdiCache&) = delete;
  GdiCache& operator=(const GdiCache&) = delete;

  // The layout's face name at a character height in device pixels.
  HFONT Font(const TFont& font, int pixel_height);
  HBRUSH Brush(COLORREF color);

 private:
  std::map<std::tuple<std::string, int, bool, TFontCharset>, HFONT> fonts_;
  std::map<COLORREF, HBRUSH> brushes_;
};

// The 16-colour icon as a Windows icon; null when it has no pixels.
HICON MakeIcon(const TIcon& icon);

// A 24-bit picture in the layout GDI draws from: rows bottom-up, B, G, R, rows padded
// to four bytes.
struct Dib {
  BITMAPINFO info{};
  std::vector<uint8_t> bits;
  bool Empty() const { return bits.empty(); }
};
Dib MakeDib(const TBitmap& picture);

}  // namespace vcl::win32
