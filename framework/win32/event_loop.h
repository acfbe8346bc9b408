// Timers on SetTimer, and the wait for the next message.
#pragma once

#include <chrono>
#include <functional>
#include <map>

#include "framework/win32/windows_api.h"

namespace vcl::win32 {

class EventLoop {
 public:
  // Ticks go to `backend`'s event sink.
  explicit EventLoop(Backend& backend);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  // Disarms the timer and, if it is armed, starts its period anew.
  void TimerChanged(TTimer& timer);
  void TimerDestroyed(TTimer& timer) { Disarm(&timer); }
  // Waits for the next message and dispatches it. `is_button` tells the buttons that
  // Enter presses, as it presses a dialog's focused button.
  void Wait(const std::function<bool(HWND)>& is_button);

 private:
  using Clock = std::chrono::steady_clock;
  struct Arming {
    UINT_PTR id;  // new for every arming, so that a stale WM_TIMER finds nothing
    Clock::time_point due;
  };

  static LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
  void OnTimer(UINT_PTR id);
  void SetFor(UINT_PTR id, Clock::time_point due, Clock::time_point now);
  void Disarm(TTimer* timer);

  Backend& backend_;
  HWND window_ = nullptr;  // message-only: it carries the timers
  std::map<TTimer*, Arming> timers_;
  UINT_PTR next_id_ = 1;
};

}  // namespace vcl::win32
