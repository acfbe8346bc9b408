// A backend with real windows: forms and timers go to the drivers that framework/ writes
// once; the platform's backend supplies them, with their native calls, and what is its
// own: measuring text, the boxes, the wait for the next event.
#pragma once

#include "framework/backend.h"
#include "framework/form_driver.h"
#include "framework/timer_driver.h"

namespace vcl {

class DesktopBackend : public Backend {
 public:
  void ShowForm(TForm& form) final { Forms().Show(form); }
  void ControlChanged(TControl& control) final { Forms().Changed(control); }
  void FormDestroyed(TForm& form) final { Forms().Destroyed(form); }
  void TimerChanged(TTimer& timer) final { Timers().Changed(timer); }
  void TimerDestroyed(TTimer& timer) final { Timers().Destroyed(timer); }
  void TurnEnded() final { Forms().TurnEnded(); }

 protected:
  virtual FormDriver& Forms() = 0;
  virtual TimerDriver& Timers() = 0;
};

}  // namespace vcl
