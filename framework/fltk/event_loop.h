// Timers on FLTK timeouts, and the wait for the next event with its wake pipe.
#pragma once

#include "framework/timer_driver.h"

namespace vcl::fltk {

class EventLoop : public TimerDriver {
 public:
  explicit EventLoop(Backend& backend);
  ~EventLoop() override;

  // Waits for the next event and dispatches it.
  void Wait();

 protected:
  void Arm(Arming& arming, Clock::duration wait) override;
  void Disarm(Arming& arming) override;
  void Ticked() override;

 private:
  static void OnTimeout(void* data);
  static void DrainWakePipe(int fd, void*);
  static void Nothing(void*) {}
  void Wake();

  int wake_pipe_[2] = {-1, -1};
};

}  // namespace vcl::fltk
