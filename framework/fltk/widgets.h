// The widgets that realise the controls: label text, picture, push button, and the
// program icon as an image.
#pragma once

#include <FL/Fl_Button.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Widget.H>

#include <memory>
#include <string>
#include <vector>

#include "framework/graphics.h"

namespace vcl::fltk {

// FLTK breaks lines at LF alone.
std::string WithoutCR(const std::string& s);

// Opaque text at the top-left, as a label paints it; drawn without symbol parsing and
// without clipping, so that a wider stand-in font does not cut the text off.
class TextWidget : public Fl_Widget {
 public:
  TextWidget(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  std::string text;
  Fl_Font face = FL_HELVETICA;
  int size = 11;
  Fl_Color fg = FL_BLACK;
  Fl_Color bg = FL_BACKGROUND_COLOR;
  Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP;

 protected:
  void draw() override;
};

// A picture drawn at its own size (scaled with the layout) from the top-left corner, cut
// off at the box.
class PictureWidget : public Fl_Widget {
 public:
  PictureWidget(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  void SetPicture(const TBitmap* picture, double scale);

 protected:
  void draw() override;

 private:
  std::vector<uchar> pixels_;
  std::unique_ptr<Fl_RGB_Image> image_;
};

// A push button drawn the Windows way: a disabled one keeps its frame and shows its
// caption embossed; the caption is plain text, never FLTK symbols.
class PushButton : public Fl_Button {
 public:
  PushButton(int x, int y, int w, int h) : Fl_Button(x, y, w, h) {}
  std::string text;

 protected:
  void draw() override;
};

// A 16-colour icon as an RGB image; the image refers to `pixels`, which must stay put.
std::unique_ptr<Fl_RGB_Image> IconImage(const TIcon& icon, std::vector<uchar>& pixels);

}  // namespace vcl::fltk
