// The Win32 backend puts together its parts: GDI objects, form windows, the event loop
// with its timers, and the boxes.
#include "framework/win32/win32_backend.h"

#include "framework/win32/boxes.h"
#include "framework/win32/event_loop.h"
#include "framework/win32/form_window.h"
#include "framework/win32/gdi.h"

namespace vcl {

struct Win32Backend::Impl {
  explicit Impl(Backend& backend) : loop(backend), windows(backend, gdi) {}
  win32::GdiCache gdi;
  win32::EventLoop loop;
  win32::FormWindows windows;
  win32::TopMosts topmosts;
  double dpi = 0;  // asked once
};

Win32Backend::Win32Backend() : impl_(std::make_unique<Impl>(*this)) {}

Win32Backend::~Win32Backend() = default;

double Win32Backend::ScreenDpi() {
  if (impl_->dpi == 0) {
    // The program declares itself DPI-aware, so this is the screen's real density.
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    impl_->dpi = dpi > 0 ? dpi : 96;
  }
  return impl_->dpi;
}

TextExtent Win32Backend::MeasureText(const std::string& text, const TFont& font, int pixel_height) {
  HDC screen = GetDC(nullptr);
  HGDIOBJ was = SelectObject(screen, impl_->gdi.Font(font, pixel_height));
  RECT r{0, 0, 0, 0};
  DrawTextA(screen, text.c_str(), static_cast<int>(text.size()), &r,
            DT_CALCRECT | DT_NOPREFIX | DT_LEFT | DT_EXPANDTABS);
  SelectObject(screen, was);
  ReleaseDC(nullptr, screen);
  return {r.right - r.left, r.bottom - r.top};
}

int Win32Backend::ShowModalBox(const BoxRequest& box) { return win32::ShowBox(box); }

FormDriver& Win32Backend::Forms() { return impl_->windows; }

TimerDriver& Win32Backend::Timers() { return impl_->loop; }

void Win32Backend::HandleMessage() {
  impl_->loop.Wait([this](HWND hwnd) { return impl_->windows.IsButton(hwnd); });
}

void Win32Backend::NormalizeTopMosts() { impl_->topmosts.Normalize(); }

void Win32Backend::RestoreTopMosts() { impl_->topmosts.Restore(); }

}  // namespace vcl
