/*
 * Scales layout units to device pixels and applies the shared layout rules. The first Arrange
 * fixes the form's scaling from the backend's density; labels are measured again only when caption
 * or font name, height or boldness change.
 */
#include "framework/layout.h"

#include <algorithm>
#include <cmath>

#include "framework/backend.h"
#include "framework/controls.h"
#include "framework/forms.h"

namespace vcl {

Scaling Scaling::ForDpi(double dpi) {
  // A zero, negative or NaN density counts as 96. Example: 120 dpi gives 1.25, 100 dpi rounds to
  // 1.0, 72 dpi is raised to 1.0.
  if (!(dpi > 0)) dpi = 96;
  return Scaling(std::max(1.0, std::round(dpi / 96.0 * 4.0) / 4.0));
}

int Scaling::Px(int units) const { return static_cast<int>(std::lround(units * factor_)); }

int Scaling::Units(int px) const { return static_cast<int>(std::lround(px / factor_)); }

int Scaling::FontPx(const TFont& font) const { return std::max(1, Px(font.Height)); }

DeviceRect Scaling::Bounds(const TControl& c) const {
  DeviceRect r;
  r.x = Px(c.Left);
  r.y = Px(c.Top);
  // At 1.25, Left 1 and Width 1 give x = 1 and w = Px(2) - 1 = 3 - 1 = 2, so a neighbour at Left 2
  // starts at 3, flush.
  r.w = Px(c.Left + c.Width) - r.x;
  r.h = Px(c.Top + c.Height) - r.y;
  return r;
}

std::string ShownCaption(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    // A '&' takes the next character literally, so "&&" gives '&'; a trailing '&' is kept.
    if (s[i] == '&' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

void FormArranger::Arrange(TForm& form, Backend& backend) {
  for (TControl* c : form.Controls()) Arrange(form, *c, backend);
}

void FormArranger::Arrange(TForm& form, TControl& c, Backend& backend) {
  if (!scaling_) scaling_ = Scaling::ForDpi(backend.ScreenDpi());
  const Scaling& s = *scaling_;
  if (c.Kind() == ControlKind::Label && static_cast<TLabel&>(c).AutoSize) {
    auto [it, first] = labels_.try_emplace(&c);
    Measured& m = it->second;
    if (first) {
      m.design_width = c.Width;
      m.design_height = c.Height;
    }
    const std::string& text = c.Caption.get();
    const TFont& font = c.Font.get();
    if (!m.text || *m.text != text || m.font.Name != font.Name || m.font.Bold != font.Bold ||
        m.font.Height != font.Height) {
      int w = m.design_width, h = m.design_height;
      if (!text.empty()) {
        const TextExtent e = backend.MeasureText(text, font, s.FontPx(font));
        w = s.Units(e.width);
        h = s.Units(e.height);
      }
      c.Width.Load(w);
      c.Height.Load(h);
      m.text = text;
      m.font = font;
    }
  }
  if (c.Align == TAlign::alBottom && c.Visible) {
    c.Left.Load(0);
    c.Width.Load(form.ClientWidth);
    c.Top.Load(form.ClientHeight - c.Height);
  }
}

}  // namespace vcl
