// Colours, fonts and bitmaps as the layout describes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vcl {

// 0x00BBGGRR for plain colours; system colours have the high byte 0xFF and the
// system colour index in the low byte.
using TColor = uint32_t;
inline constexpr TColor clNavy = 0x00800000;
inline constexpr TColor clBlack = 0x00000000;
inline constexpr TColor clBtnFace = 0xFF00000F;
inline constexpr TColor clWindowText = 0xFF000008;

inline constexpr bool IsSystemColor(TColor c) { return (c & 0xFF000000u) == 0xFF000000u; }
inline constexpr uint8_t RedOf(TColor c) { return c & 0xFF; }
inline constexpr uint8_t GreenOf(TColor c) { return (c >> 8) & 0xFF; }
inline constexpr uint8_t BlueOf(TColor c) { return (c >> 16) & 0xFF; }

enum class TFontCharset { Default, Ansi };

struct TFont {
  std::string Name = "MS Sans Serif";
  int Height = 11;  // character height in pixels at 96 dpi
  int Size = 8;     // points
  bool Bold = false;
  TColor Color = clWindowText;
  TFontCharset Charset = TFontCharset::Default;
  bool operator==(const TFont&) const = default;
};

// A 24-bit picture, rows top to bottom, pixels as R, G, B bytes.
struct TBitmap {
  int Width = 0;
  int Height = 0;
  std::vector<uint8_t> Pixels;
  std::string Description;  // what it shows, for those who cannot see it
};

// 16-colour picture: one palette index per pixel.
struct TIcon {
  int Width = 0;
  int Height = 0;
  std::vector<uint32_t> Palette;  // 0x00RRGGBB, 16 entries
  std::vector<uint8_t> Indices;
};

// The icon's pixels as 0x00RRGGBB, top row first; empty when it has none to show.
std::vector<uint32_t> IconRgb(const TIcon& icon);

}  // namespace vcl
