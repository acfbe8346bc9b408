// Forms as top-level windows with native child controls (STATIC, BUTTON, EDIT), so that
// every text can be read from outside with WM_GETTEXT: the native calls of the form driver.
#pragma once

#include <memory>

#include "framework/form_driver.h"
#include "framework/win32/gdi.h"
#include "framework/win32/windows_api.h"

namespace vcl::win32 {

class FormWindows : public FormDriver {
 public:
  FormWindows(Backend& backend, GdiCache& gdi) : FormDriver(backend), gdi_(gdi) {}
  ~FormWindows() override;

  // Whether `hwnd` is one of the forms' buttons.
  bool IsButton(HWND hwnd) const;

 protected:
  std::unique_ptr<Window> NewWindow(TForm& form) override;
  std::unique_ptr<Widget> NewWidget(Window& window, TControl& control,
                                    const DeviceRect& bounds) override;
  void ApplyWindow(Window& window, const WindowChanges& changes) override;
  void ApplyWidget(Widget& widget, const WidgetChanges& changes) override;
  void Applied(Window& window) override;
  void Present(Window& window) override;
  void Discard(Window& window) override;

 private:
  struct Frame : Window {
    using Window::Window;
    HWND hwnd = nullptr;
    COLORREF bg = 0;  // as applied
  };
  struct Child : Widget {
    using Widget::Widget;
    HWND hwnd = nullptr;
    COLORREF fg = 0, bg = 0;  // as applied
    Dib picture;              // images only
  };

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  LRESULT Handle(Frame& frame, UINT msg, WPARAM wp, LPARAM lp);
  static Child* ChildOf(const Frame& frame, HWND hwnd);
  void Draw(const Child& child, const DRAWITEMSTRUCT& item);
  // Gives the keyboard focus to the first control in tab order that can take it.
  void Focus(Frame& frame);
  HICON Icon();

  GdiCache& gdi_;
  HICON icon_ = nullptr;
};

}  // namespace vcl::win32
