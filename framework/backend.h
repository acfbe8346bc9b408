// What a window backend provides: realising forms and controls, modal boxes, timers
// and the message loop. Headless (tests), FLTK (Linux) and, later, Win32.
#pragma once

#include <string>

namespace vcl {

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

class Backend {
 public:
  virtual ~Backend() = default;

  // Shows a modal box and runs its loop (timer ticks included) until it is answered.
  virtual int ShowModalBox(const BoxRequest& box) = 0;
  virtual void ShowForm(TForm& form) = 0;
  virtual void HideForm(TForm&) {}
  virtual void ControlChanged(TControl&) {}
  virtual void FormDestroyed(TForm&) {}
  // A timer's enabled state, interval or handler changed; armed timers restart their period.
  virtual void TimerChanged(TTimer& timer) = 0;
  virtual void TimerDestroyed(TTimer& timer) = 0;
  // Waits for the next event and dispatches it.
  virtual void HandleMessage() = 0;
  virtual void NormalizeTopMosts() {}
  virtual void RestoreTopMosts() {}

  static Backend* Current();
  static void SetCurrent(Backend* backend);
};

}  // namespace vcl
