// The FLTK backend puts together its parts: colours and fonts, widgets, form views,
// the event loop with its timers, and the boxes.
#include "framework/fltk/fltk_backend.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>
#include <FL/x.H>

#include <cstdio>

#include "framework/codepage.h"
#include "framework/fltk/boxes.h"
#include "framework/fltk/colors_fonts.h"
#include "framework/fltk/display.h"
#include "framework/fltk/event_loop.h"
#include "framework/fltk/form_view.h"

namespace vcl {

struct FltkBackend::Impl {
  explicit Impl(Backend& backend) : loop(backend), views(backend, fonts, a11y) {}
  fltk::EventLoop loop;
  fltk::FontTable fonts;
  fltk::Accessibility a11y;  // before the views, which tell it of their windows
  fltk::FormViews views;
  double dpi = 0;             // 0 until the display has been opened
  bool display_lost = false;  // then nothing may call X any more
};

FltkBackend::FltkBackend() : impl_(std::make_unique<Impl>(*this)) {
  // FLTK's frames and boxes shade from the background grey.
  Fl::background(fltk::kFace[0], fltk::kFace[1], fltk::kFace[2]);
}

FltkBackend::~FltkBackend() = default;

bool FltkBackend::Initialize() {
  const bool open = fltk::OpenDisplay([this] {
    impl_->display_lost = true;
    impl_->views.Abandon();
    if (EventSink* sink = Sink()) sink->DisplayLost();
  });
  if (open && Sink()) impl_->a11y.Start(Sink()->Title(), Sink()->WindowDescription());
  return open;
}

double FltkBackend::ScreenDpi() {
  if (impl_->dpi == 0) {
    fl_open_display();
    float h = 96, v = 96;
    Fl::screen_dpi(h, v, 0);
    impl_->dpi = v > 0 ? v : 96;
  }
  return impl_->dpi;
}

TextExtent FltkBackend::MeasureText(const std::string& caption, const TFont& font,
                                    int pixel_height) {
  if (impl_->display_lost) return {};
  ScreenDpi();
  fl_font(impl_->fonts.Get(font.Name, font.Bold), pixel_height);
  TextExtent e;
  fl_measure(ShownCaption(DisplayText(caption)).c_str(), e.width, e.height, 0);
  return e;
}

FormDriver& FltkBackend::Forms() { return impl_->views; }

TimerDriver& FltkBackend::Timers() { return impl_->loop; }

void FltkBackend::HandleMessage() { impl_->loop.Wait(); }

int FltkBackend::ShowModalBox(const BoxRequest& request) {
  // The release's box on the way out, with no display left to show it on.
  if (impl_->display_lost) {
    std::fprintf(stderr, "%s: %s\n", request.caption.c_str(), request.text.c_str());
    return IDOK;
  }
  return fltk::ShowBox(request, impl_->fonts, Scaling::ForDpi(ScreenDpi()), impl_->a11y);
}

}  // namespace vcl
