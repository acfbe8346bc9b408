// The windows as AT-SPI sees them (screen readers, station scripts): an ATK tree over the
// form driver's view state, fed from the same diff that repaints, and the boxes while
// they are open. Nothing is built and nothing is called until the accessibility bus has
// been found and answers (framework/fltk/accessibility_bus.h); without one the program
// runs as if this were not there.
#pragma once

#include <FL/Fl_Widget.H>
#include <FL/Fl_Window.H>

#include <memory>
#include <string>

#include "framework/form_driver.h"

namespace vcl::fltk {

class Accessibility {
 public:
  Accessibility();
  ~Accessibility();
  Accessibility(const Accessibility&) = delete;
  Accessibility& operator=(const Accessibility&) = delete;

  // Looks for the bus in the background; call once the display is open. `app_name` names
  // the application on the bus; `description` is said of a window whose caption is blank.
  void Start(const std::string& app_name, const std::string& description);
  // Whether the tree is on the bus.
  bool Active() const;

  // The form driver's windows and widgets, as FLTK realises them. A widget's text change
  // is told with the text it showed before.
  void WindowRealised(FormDriver::Window& window, Fl_Window* native);
  void WidgetRealised(FormDriver::Widget& widget, Fl_Widget* native);
  void WindowApplied(FormDriver::Window& window, const WindowChanges& changes);
  void WidgetApplied(FormDriver::Widget& widget, const WidgetChanges& changes,
                     const std::string& text_before);
  // Written again with what it shows, after a turn that left it alone: a label says it again.
  void WidgetRewritten(FormDriver::Widget& widget);
  void WindowPresented(FormDriver::Window& window);
  void WindowDiscarded(FormDriver::Window& window);

  // A modal box, from its opening to its answer: an alert with its text and its button.
  struct Box;
  struct BoxClose {
    void operator()(Box* box) const;
  };
  using OpenBox = std::unique_ptr<Box, BoxClose>;
  OpenBox BoxOpened(Fl_Window* box, const std::string& caption, Fl_Widget* label,
                    const std::string& text, Fl_Widget* button);

  struct Tree;

 private:
  std::unique_ptr<Tree> tree_;
};

}  // namespace vcl::fltk
