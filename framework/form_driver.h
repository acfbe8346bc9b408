// What every desktop backend shares about forms: a window per form and a widget per
// control, what was last put on each, and the diffing that finds what a property write
// changed. A platform's driver derives from it and makes the native calls only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "framework/backend.h"
#include "framework/graphics.h"
#include "framework/layout.h"

namespace vcl {

// What a form's window shows: the position of its frame on the screen, the size of its
// client area in device pixels.
struct WindowState {
  std::string caption;
  TColor color = clBtnFace;
  int left = 0, top = 0, width = 0, height = 0;
  bool enabled = true;
};

// What a control's widget shows, in device pixels.
struct WidgetState {
  DeviceRect rect;
  std::string text;  // the caption as written, accelerator marks and all; a memo's text
  TFont font;
  int font_px = 0;
  TColor color = clBtnFace;  // the background; the text's colour is the font's
  bool visible = true;
  bool enabled = true;
  const TBitmap* picture = nullptr;  // images only
};

// The parts that differ from what was put on last; all of them the first time.
struct WindowChanges {
  bool first = true;
  bool caption = true, color = true, bounds = true, enabled = true;
  bool Any() const { return caption || color || bounds || enabled; }
};
struct WidgetChanges {
  bool first = true;
  bool bounds = true, text = true, font = true, colors = true, visible = true, enabled = true,
       picture = true;
  bool Any() const { return bounds || text || font || colors || visible || enabled || picture; }
};

class FormDriver {
 public:
  struct Window;

  // A control's widget; a platform's driver derives its own, holding the native handle.
  struct Widget {
    Widget(Window& window, TControl& control) : window(window), control(control) {}
    virtual ~Widget() = default;
    Window& window;
    TControl& control;
    std::optional<WidgetState> shown;  // what was last put on the widget
    uint64_t written = 0;              // the turn of its last write
  };

  // A form's window; a platform's driver derives its own, holding the native handle.
  struct Window {
    Window(FormDriver& driver, TForm& form) : driver(driver), form(form) {}
    virtual ~Window() = default;
    FormDriver& driver;
    TForm& form;
    std::vector<std::unique_ptr<Widget>> widgets;  // in creation order, which is paint order
    std::optional<WindowState> shown;
  };

  // Clicks and close requests go to `backend`'s event sink.
  explicit FormDriver(Backend& backend) : backend_(backend) {}
  virtual ~FormDriver() = default;
  FormDriver(const FormDriver&) = delete;
  FormDriver& operator=(const FormDriver&) = delete;

  // The form has been laid out: realises its window the first time, puts what changed on
  // it, shows it.
  void Show(TForm& form);
  // Puts a written property of the control (or of the form itself) on its widget; cheap
  // when the widget shows it already, as the poll writes the same captions on every tick.
  void Changed(TControl& control);
  void Destroyed(TForm& form);
  // An event handler's turn is over (a tick, a click...).
  void TurnEnded() { ++turn_; }
  // The window system went away with every window on it: from now on nothing is put on
  // a window any more.
  void Abandon() { abandoned_ = true; }

  // The native event handlers report here.
  void CloseRequested(Window& window);  // close button, system menu, Alt+F4, a close message
  void Clicked(Widget& widget);         // acts on buttons only

  static bool IsButton(const TControl& control);
  Backend& GetBackend() const { return backend_; }

 protected:
  // The native calls. A new window is not shown yet; a new widget is a child of it at
  // `bounds`. No widget: the control has none (a timer).
  virtual std::unique_ptr<Window> NewWindow(TForm& form) = 0;
  virtual std::unique_ptr<Widget> NewWidget(Window& window, TControl& control,
                                            const DeviceRect& bounds) = 0;
  // `shown` holds the new state already, so that a native call that paints at once
  // paints what is being applied.
  virtual void ApplyWindow(Window& window, const WindowChanges& changes) = 0;
  virtual void ApplyWidget(Widget& widget, const WidgetChanges& changes) = 0;
  // After something of the window or of one of its widgets changed.
  virtual void Applied(Window&) {}
  // A write put nothing new on the widget, and it is the control's first write since a
  // turn that did not write it at all: a verdict given again, not a status kept up.
  virtual void Rewritten(Widget&) {}
  virtual void Present(Window& window) = 0;
  // The window and its widgets go; no event of theirs may reach the driver after this.
  virtual void Discard(Window& window) = 0;

  // Destroys every window; a driver's destructor calls it while its native calls work.
  void DiscardAll();
  // The icon every window shows; null: none.
  const TIcon* WindowIcon() const;
  EventSink* Sink() const { return backend_.Sink(); }
  const std::map<TForm*, std::unique_ptr<Window>>& Windows() const { return windows_; }

 private:
  Window& Realise(TForm& form);
  bool Sync(Window& window);
  bool Sync(Widget& widget);

  Backend& backend_;
  std::map<TForm*, std::unique_ptr<Window>> windows_;
  std::map<TControl*, Widget*> widgets_;
  bool abandoned_ = false;
  uint64_t turn_ = 1;
};

}  // namespace vcl
