/*
 * Shows a modal message box holding an optional stop icon, the text and an OK button, sized to the
 * measured text and centred in the primary screen's work area, then turns FLTK's loop until the
 * box is hidden. The accessibility side is told of the box once it is shown and focused, and the
 * handle it returns is held until the box closes. The answer is IDOK however the box was closed.
 */
#include "framework/fltk/boxes.h"

#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <memory>
#include <string>

#include "framework/codepage.h"
#include "framework/fltk/widgets.h"

namespace vcl::fltk {

namespace {

constexpr const char* kBoxClass = "TillKickBox";

// The answer of a box: Return and keypad Enter press it from anywhere in the box.
class DefaultButton : public Fl_Button {
 public:
  DefaultButton(int x, int y, int w, int h, const char* l) : Fl_Button(x, y, w, h, l) {}
  int handle(int event) override {
    // A shortcut event reaches the button when no focused widget took the key, so Return presses
    // it from anywhere in the box.
    if (event == FL_SHORTCUT && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      do_callback();
      return 1;
    }
    return Fl_Button::handle(event);
  }

 protected:
  void draw() override {
    Fl_Button::draw();
    fl_color(FL_BLACK);
    fl_rect(x(), y(), w(), h());
  }
};

// Red disc with a white cross.
class StopIcon : public Fl_Widget {
 public:
  StopIcon(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}

 protected:
  void draw() override {
    fl_color(fl_rgb_color(204, 0, 0));
    fl_pie(x(), y(), w(), h(), 0, 360);
    fl_color(fl_rgb_color(128, 0, 0));
    fl_arc(x(), y(), w(), h(), 0, 360);
    // The cross is inset by 30% of the width: a 32-pixel icon gives an inset of 9.
    const int m = w() * 3 / 10;
    fl_color(FL_WHITE);
    fl_line_style(FL_SOLID | FL_CAP_ROUND, std::max(2, w() / 9));
    fl_line(x() + m, y() + m, x() + w() - 1 - m, y() + h() - 1 - m);
    fl_line(x() + w() - 1 - m, y() + m, x() + m, y() + h() - 1 - m);
    fl_line_style(0);
  }
};

}  // namespace

int ShowBox(const BoxRequest& request, FontTable& fonts, const Scaling& s, Accessibility& a11y) {
  // The icon is drawn only when the icon bits of the flags equal MB_ICONSTOP exactly.
  const bool stop = (request.flags & MB_ICONMASK) == MB_ICONSTOP;
  const std::string text = WithoutCR(DisplayText(request.text));
  const std::string caption = DisplayText(request.caption);
  const Fl_Font face = fonts.Get("MS Sans Serif", false);
  const int size = s.Px(12);
  const int margin = s.Px(12);
  const int icon = stop ? s.Px(32) : 0;
  const int gap = stop ? s.Px(12) : 0;
  const int bw = s.Px(75), bh = s.Px(23);

  int sx = 0, sy = 0, sw = 0, sh = 0;
  Fl::screen_work_area(sx, sy, sw, sh, 0);

  fl_font(face, size);
  Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP;
  int tw = 0, th = 0;
  fl_measure(text.c_str(), tw, th, 0);
  // Text wraps once wider than the larger of 200 scaled pixels and five eighths of the work area:
  // on a 1920-pixel-wide area that is 1200.
  const int max_text = std::max(s.Px(200), sw * 5 / 8);
  if (tw > max_text) {
    align |= FL_ALIGN_WRAP;
    tw = max_text;
    th = 0;
    // Measured again with the width fixed, which gives the height of the wrapped lines.
    fl_measure(text.c_str(), tw, th, 0);
  }
  // At least one line high, even for empty text.
  th = std::max(th, fl_height());
  const int content = std::max(th, icon);
  const int title = static_cast<int>(fl_width(caption.c_str())) + s.Px(60);
  // With margin 12, icon 32, gap 12 and text 100 wide, the content needs 168, against 99 for the
  // button with its margins, the title's width and a floor of 120.
  const int w = std::max({margin + icon + gap + tw + margin, bw + 2 * margin, title, s.Px(120)});
  const int h = margin + content + margin + bh + margin;

  auto box = std::make_unique<Fl_Double_Window>(sx + (sw - w) / 2, sy + (sh - h) / 2, w, h);
  box->copy_label(caption.c_str());
  box->xclass(kBoxClass);
  box->size_range(w, h, w, h);
  box->set_modal();
  box->begin();
  if (stop) new StopIcon(margin, margin, icon, icon);
  // The text is centred vertically against the icon when the icon is the taller.
  auto* label = new TextWidget(margin + icon + gap, margin + (content - th) / 2, tw, th);
  label->text = text;
  label->face = face;
  label->size = size;
  label->align = align;
  auto* ok = new DefaultButton((w - bw) / 2, margin + content + margin, bw, bh, "OK");
  ok->labelfont(face);
  ok->labelsize(size);
  box->end();
  // OK, Return, Escape and the close button all answer the box.
  auto answer = [](Fl_Widget* wdg, void*) {
    Fl_Window* win = wdg->as_window() ? wdg->as_window() : wdg->window();
    // Hiding the window ends the wait loop in ShowBox.
    win->hide();
  };
  box->callback(answer);
  ok->callback(answer);

  box->show();
  ok->take_focus();
  // Announced only after the box is shown and OK has the focus.
  const Accessibility::OpenBox open = a11y.BoxOpened(box.get(), caption, label, text, ok);
  while (box->shown()) Fl::wait();
  // Every way of closing the box returns IDOK.
  return IDOK;
}

}  // namespace vcl::fltk
