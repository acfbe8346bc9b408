// What a window backend provides: native widgets for forms and controls, modal boxes,
// timers, the message loop, and text measurement. Headless (tests), FLTK (Linux), Win32.
//
// A backend must:
//  - put each control's properties on its widget as they stand, in device pixels from the
//    form's Scaling (framework/layout.h), whenever ShowForm or ControlChanged tells it to;
//    a desktop backend leaves that, and the timers, to the framework's drivers
//    (framework/desktop_backend.h) and makes their native calls;
//  - answer MeasureText and ScreenDpi, which is all the layout asks of it;
//  - deliver every user event and timer tick through the EventSink the application hands
//    it (Attach), and nothing else: the sink decides whether a handler may still run.
// A backend must not:
//  - size, dock or scale controls itself: the framework has done that before it is told;
//  - call an event handler (OnClick, OnClose, OnTimer) directly, or reach for a global
//    (the application object): what it needs comes through the sink;
//  - tell control kinds apart other than by TControl::Kind().
#pragma once

#include <string>

#include "framework/graphics.h"

namespace vcl {

class TButton;
class TControl;
class TForm;
class TTimer;

enum class BoxKind { PlainMessage, MessageBox, ErrorBox };

inline constexpr unsigned MB_OK = 0x00;
inline constexpr unsigned MB_ICONSTOP = 0x10;
inline constexpr unsigned MB_ICONMASK = 0xF0;
inline constexpr int IDOK = 1;

struct BoxRequest {
  BoxKind kind;
  std::string caption;
  std::string text;
  unsigned flags = MB_OK;
  bool topmost_normalized = false;  // the application's topmost windows were normalised
};

// The application's event entry points: everything a backend dispatches goes here.
class EventSink {
 public:
  virtual ~EventSink() = default;
  // A user's click; acts only when the button is enabled, visible and on a showing form.
  virtual bool UserClick(TButton& button) = 0;
  // The user asked to close the form (close button, system menu, Alt+F4, WM_CLOSE); acts
  // only on a showing form.
  virtual bool CloseRequest(TForm& form) = 0;
  // The timer fell due; ticks missed meanwhile have already collapsed into this one.
  virtual void TimerTick(TTimer& timer) = 0;
  // The backend's session is over (the headless script ran out, the user's Windows session
  // ends, a signal asks the program to quit): the main form is asked to close and the loop
  // ends.
  virtual void EndSession() = 0;
  // The display went away with every window on it; the process ends when this returns. The
  // form is closed all the same, so that the program releases what it holds.
  virtual void DisplayLost() = 0;
  // Whether the loop is to end; a backend whose wait outlives a tick wakes itself on it.
  virtual bool Terminated() const = 0;
  // The icon every window of the application shows; null: none.
  virtual const TIcon* WindowIcon() const = 0;
  // The application's title, by which assistive tools know it.
  virtual const std::string& Title() const = 0;
  // What assistive tools say of a window whose caption is blank: the program's own name.
  virtual const std::string& WindowDescription() const = 0;
};

struct TextExtent {
  int width = 0;
  int height = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The application hands itself over on creation and takes itself back on destruction.
  void Attach(EventSink* sink) { sink_ = sink; }
  EventSink* Sink() const { return sink_; }

  // Opens what the windows are shown on; false, said on standard error, when there is none.
  virtual bool Initialize() { return true; }
  // The screen's vertical density in dots per inch.
  virtual double ScreenDpi() = 0;
  // The extent in device pixels of a label's caption (it may hold line breaks) as the
  // backend's label shows it: accelerator marks ('&') and code page as drawn, in `font`
  // drawn `pixel_height` device pixels high.
  virtual TextExtent MeasureText(const std::string& caption, const TFont& font,
                                 int pixel_height) = 0;

  // Shows a modal box and runs its loop (timer ticks included) until it is answered.
  virtual int ShowModalBox(const BoxRequest& box) = 0;
  // The form has been laid out; realise it if needed and show it.
  virtual void ShowForm(TForm& form) = 0;
  // A property of the control (or of the form itself) changed; the form's layout is
  // up to date.
  virtual void ControlChanged(TControl&) {}
  virtual void FormDestroyed(TForm&) {}
  // A timer's enabled state, interval or handler changed; armed timers restart their period.
  virtual void TimerChanged(TTimer& timer) = 0;
  virtual void TimerDestroyed(TTimer& timer) = 0;
  // An event handler the sink ran has returned: what the next one writes is another turn.
  virtual void TurnEnded() {}
  // Waits for the next event and dispatches it.
  virtual void HandleMessage() = 0;
  // The application's topmost windows leave the topmost band while a box is up, and go
  // back after; the application calls these at the outermost level of nesting only.
  virtual void NormalizeTopMosts() {}
  virtual void RestoreTopMosts() {}

 private:
  EventSink* sink_ = nullptr;
};

}  // namespace vcl
