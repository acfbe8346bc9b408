// Forms as FLTK windows: the native calls of the form driver.
#pragma once

#include <FL/Fl_Double_Window.H>
#include <FL/Fl_RGB_Image.H>

#include <memory>
#include <vector>

#include "framework/fltk/accessibility.h"
#include "framework/fltk/colors_fonts.h"
#include "framework/form_driver.h"

namespace vcl::fltk {

class FormViews : public FormDriver {
 public:
  // What the windows show goes to `a11y` too.
  FormViews(Backend& backend, FontTable& fonts, Accessibility& a11y)
      : FormDriver(backend), fonts_(fonts), a11y_(a11y) {}
  ~FormViews() override;

 protected:
  std::unique_ptr<Window> NewWindow(TForm& form) override;
  std::unique_ptr<Widget> NewWidget(Window& window, TControl& control,
                                    const DeviceRect& bounds) override;
  void ApplyWindow(Window& window, const WindowChanges& changes) override;
  void ApplyWidget(Widget& widget, const WidgetChanges& changes) override;
  void Applied(Window& window) override;
  void Rewritten(Widget& widget) override;
  void Present(Window& window) override;
  void Discard(Window& window) override;

 private:
  struct View : Window {
    using Window::Window;
    Fl_Double_Window* window = nullptr;  // deleted by FLTK, deferred
  };
  struct Item : Widget {
    using Widget::Widget;
    Fl_Widget* widget = nullptr;  // owned by the form's window
  };

  static void WindowCallback(Fl_Widget*, void* data);
  static void ButtonCallback(Fl_Widget*, void* data);
  const Fl_RGB_Image* Icon();

  FontTable& fonts_;
  Accessibility& a11y_;
  std::vector<uchar> icon_pixels_;
  std::unique_ptr<Fl_RGB_Image> icon_;
};

}  // namespace vcl::fltk
