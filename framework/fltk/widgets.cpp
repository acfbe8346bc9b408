/*
 * Draws the label, picture and button widgets by hand with FLTK's drawing calls, from fields the
 * form views set before a redraw, and turns the program icon into an RGB image.
 */
#include "framework/fltk/widgets.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <cmath>
#include <cstddef>
#include <cstdint>

namespace vcl::fltk {

std::string WithoutCR(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

// Fills the whole box with the background first; the final 0 to fl_draw turns off symbol parsing.
void TextWidget::draw() {
  fl_color(bg);
  fl_rectf(x(), y(), w(), h());
  fl_font(face, size);
  fl_color(active_r() ? fg : fl_inactive(fg));
  fl_draw(text.c_str(), x(), y(), w(), h(), align, nullptr, 0);
}

// Clears any earlier picture first, so a null, empty or short bitmap shows nothing. Exactly
// Width×Height×3 bytes are copied. At scale 1.5, a 32×20 bitmap becomes a 48×30 copy.
void PictureWidget::SetPicture(const TBitmap* picture, double scale) {
  image_.reset();
  pixels_.clear();
  if (!picture || picture->Width <= 0 || picture->Height <= 0) return;
  const size_t n = static_cast<size_t>(picture->Width) * static_cast<size_t>(picture->Height) * 3;
  if (picture->Pixels.size() < n) return;
  pixels_.assign(picture->Pixels.begin(), picture->Pixels.begin() + static_cast<std::ptrdiff_t>(n));
  image_ = std::make_unique<Fl_RGB_Image>(pixels_.data(), picture->Width, picture->Height, 3);
  if (scale != 1.0) {
    const int w = static_cast<int>(std::lround(picture->Width * scale));
    const int h = static_cast<int>(std::lround(picture->Height * scale));
    image_.reset(static_cast<Fl_RGB_Image*>(image_->copy(w, h)));
  }
}

void PictureWidget::draw() {
  if (!image_) return;
  fl_push_clip(x(), y(), w(), h());
  image_->draw(x(), y());
  fl_pop_clip();
}

// A pressed caption moves one pixel down and right. A disabled caption is drawn white one pixel
// lower right, then grey on top, which gives the embossed look.
void PushButton::draw() {
  const bool down = value() != 0;
  // fl_draw_box, unlike draw_box, does not grey the frame of an inactive widget.
  fl_draw_box(down ? FL_DOWN_BOX : FL_UP_BOX, x(), y(), w(), h(), color());
  fl_font(labelfont(), labelsize());
  const int d = down ? 1 : 0;
  const Fl_Align centre = FL_ALIGN_CENTER;
  if (active_r()) {
    fl_color(labelcolor());
    fl_draw(text.c_str(), x() + d, y() + d, w(), h(), centre, nullptr, 0);
  } else {
    fl_color(FL_WHITE);
    fl_draw(text.c_str(), x() + 1, y() + 1, w(), h(), centre, nullptr, 0);
    fl_color(fl_rgb_color(160, 160, 160));
    fl_draw(text.c_str(), x(), y(), w(), h(), centre, nullptr, 0);
  }
  if (Fl::focus() == this) draw_focus();
}

// Splits each 0xRRGGBB value into three bytes in pixels; an empty conversion gives null.
std::unique_ptr<Fl_RGB_Image> IconImage(const TIcon& icon, std::vector<uchar>& pixels) {
  const std::vector<uint32_t> rgb = IconRgb(icon);
  if (rgb.empty()) return nullptr;
  pixels.resize(rgb.size() * 3);
  for (size_t p = 0; p < rgb.size(); ++p) {
    pixels[p * 3] = static_cast<uchar>(rgb[p] >> 16);
    pixels[p * 3 + 1] = static_cast<uchar>(rgb[p] >> 8);
    pixels[p * 3 + 2] = static_cast<uchar>(rgb[p]);
  }
  return std::make_unique<Fl_RGB_Image>(pixels.data(), icon.Width, icon.Height, 3);
}

}  // namespace vcl::fltk
