// The layout rules every backend shares: scaling to the screen's density, labels that size
// themselves to their text, and docking to the bottom edge. A backend only measures text.
#pragma once

#include <map>
#include <optional>
#include <string>

#include "framework/graphics.h"

namespace vcl {

class Backend;
class TControl;
class TForm;

struct DeviceRect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const DeviceRect&) const = default;
};

// Layout units (pixels at 96 dpi) to device pixels.
class Scaling {
 public:
  explicit Scaling(double factor = 1.0) : factor_(factor) {}
  // Quarter steps, never below 100 %: X servers report odd densities such as 100 dpi.
  static Scaling ForDpi(double dpi);

  double Factor() const { return factor_; }
  int Px(int units) const;
  int Units(int px) const;
  // A font's height in device pixels; never zero.
  int FontPx(const TFont& font) const;
  // Edges are scaled, not sizes, so that neighbours stay flush.
  DeviceRect Bounds(const TControl& control) const;

 private:
  double factor_;
};

// What a label shows of its caption, for backends that draw it themselves: '&' marks an
// accelerator and "&&" is a plain '&'.
std::string ShownCaption(const std::string& caption);

// Lays out one form. It remembers what it measured, so that the poll, which sets the same
// caption on every tick, costs no measuring.
class FormArranger {
 public:
  // Sizes auto-sized labels to their text, and docks a visible bottom-aligned control to
  // the bottom edge across the form's width (one control docks). Writes geometry without
  // reporting it.
  void Arrange(TForm& form, Backend& backend);
  // The same for one control of the form, after a write to one of its properties; the
  // others stay as they are.
  void Arrange(TForm& form, TControl& control, Backend& backend);
  bool Arranged() const { return scaling_.has_value(); }
  // The form's scaling; 100 % until the first Arrange.
  Scaling Scale() const { return scaling_.value_or(Scaling()); }

 private:
  struct Measured {
    int design_width = 0, design_height = 0;  // kept for an empty caption
    std::optional<std::string> text;
    TFont font;
  };
  std::optional<Scaling> scaling_;
  std::map<const TControl*, Measured> labels_;
};

}  // namespace vcl
