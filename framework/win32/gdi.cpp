/*
 * Maps framework colours to COLORREF, builds GDI fonts and brushes once per distinct key, and
 * converts framework icons and bitmaps into GDI forms. GdiCache owns the handles it hands out and
 * deletes them in its destructor, so callers must not delete them. The icon from MakeIcon belongs
 * to the caller.
 */
#include "framework/win32/gdi.h"

#include <cstddef>

namespace vcl::win32 {

COLORREF ColorOf(TColor c) {
  // For a system colour, the low byte is the index GetSysColor takes.
  if (IsSystemColor(c)) return GetSysColor(static_cast<int>(c & 0xFF));
  return RGB(RedOf(c), GreenOf(c), BlueOf(c));
}

GdiCache::~GdiCache() {
  for (auto& [key, font] : fonts_) DeleteObject(font);
  for (auto& [color, brush] : brushes_) DeleteObject(brush);
}

HFONT GdiCache::Font(const TFont& font, int pixel_height) {
  // Colour is not in the key. Fonts that differ only in colour share one handle, and text colour
  // is set on the device context.
  const auto key = std::make_tuple(font.Name, pixel_height, font.Bold, font.Charset);
  auto it = fonts_.find(key);
  if (it != fonts_.end()) return it->second;
  // A negative height asks for the character height, as the layout gives it.
  HFONT f = CreateFontA(-pixel_height, 0, 0, 0, font.Bold ? FW_BOLD : FW_NORMAL, FALSE, FALSE,
                        FALSE, font.Charset == TFontCharset::Ansi ? ANSI_CHARSET : DEFAULT_CHARSET,
                        OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                        DEFAULT_PITCH | FF_DONTCARE, font.Name.c_str());
  fonts_.emplace(key, f);
  return f;
}

HBRUSH GdiCache::Brush(COLORREF color) {
  auto it = brushes_.find(color);
  if (it != brushes_.end()) return it->second;
  HBRUSH b = CreateSolidBrush(color);
  brushes_.emplace(color, b);
  return b;
}

HICON MakeIcon(const TIcon& icon) {
  const std::vector<uint32_t> rgb = IconRgb(icon);
  if (rgb.empty()) return nullptr;
  // Top-down 32-bit pixels, every one opaque.
  BITMAPINFO info{};
  info.bmiHeader.biSize = sizeof info.bmiHeader;
  info.bmiHeader.biWidth = icon.Width;
  // A negative height makes the rows top-down, matching the order rgb is copied in.
  info.bmiHeader.biHeight = -icon.Height;
  info.bmiHeader.biPlanes = 1;
  info.bmiHeader.biBitCount = 32;
  info.bmiHeader.biCompression = BI_RGB;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP color = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (!color || !bits) return nullptr;
  auto* px = static_cast<uint32_t*>(bits);
  // The alpha byte is forced to 0xFF.
  for (size_t p = 0; p < rgb.size(); ++p) px[p] = 0xFF000000u | rgb[p];  // BGRA in memory
  // An all-zero mask: nothing of the icon is see-through.
  const std::vector<uint8_t> zeros(
      static_cast<size_t>((icon.Width + 15) / 16 * 2) * static_cast<size_t>(icon.Height), 0);
  HBITMAP mask = CreateBitmap(icon.Width, icon.Height, 1, 1, zeros.data());
  ICONINFO ii{};
  ii.fIcon = TRUE;
  ii.hbmColor = color;
  ii.hbmMask = mask;
  HICON h = CreateIconIndirect(&ii);
  // CreateIconIndirect copies both bitmaps, so they are freed here.
  DeleteObject(color);
  DeleteObject(mask);
  return h;
}

Dib MakeDib(const TBitmap& picture) {
  Dib dib;
  const size_t w = static_cast<size_t>(picture.Width), h = static_cast<size_t>(picture.Height);
  // The source is w*h*3 bytes, RGB, rows top-down. Shorter or empty input gives an empty Dib.
  if (picture.Width <= 0 || picture.Height <= 0 || picture.Pixels.size() < w * h * 3) return dib;
  // Rows are padded to 4 bytes. A width of 5 gives 15 bytes, rounded to 16.
  const size_t stride = (w * 3 + 3) / 4 * 4;
  dib.bits.assign(stride * h, 0);
  for (size_t y = 0; y < h; ++y) {
    const uint8_t* src = &picture.Pixels[y * w * 3];
    // Source row 0 lands in the last DIB row because the DIB is bottom-up.
    uint8_t* dst = &dib.bits[(h - 1 - y) * stride];
    for (size_t x = 0; x < w; ++x) {
      // R and B swap: source R,G,B becomes B,G,R.
      dst[x * 3] = src[x * 3 + 2];
      dst[x * 3 + 1] = src[x * 3 + 1];
      dst[x * 3 + 2] = src[x * 3];
    }
  }
  BITMAPINFOHEADER& bh = dib.info.bmiHeader;
  bh.biSize = sizeof bh;
  bh.biWidth = picture.Width;
  // A positive height tells GDI the rows are bottom-up.
  bh.biHeight = picture.Height;
  bh.biPlanes = 1;
  bh.biBitCount = 24;
  bh.biCompression = BI_RGB;
  return dib;
}

}  // namespace vcl::win32
