// Timers on SetTimer, and the wait for the next message.
#pragma once

#include <functional>

#include "framework/timer_driver.h"
#include "framework/win32/windows_api.h"

namespace vcl::win32 {

class EventLoop : public TimerDriver {
 public:
  explicit EventLoop(Backend& backend);
  ~EventLoop() override;

  // Waits for the next message and dispatches it. `is_button` tells the buttons that
  // Enter presses, as it presses a dialog's focused button.
  void Wait(const std::function<bool(HWND)>& is_button);

 protected:
  void Arm(Arming& arming, Clock::duration wait) override;
  void Disarm(Arming& arming) override;

 private:
  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void OnTimer(UINT_PTR id);

  HWND window_ = nullptr;  // message-only: it carries the timers
};

}  // namespace vcl::win32
