// Timers on FLTK timeouts, and the wait for the next event with its wake pipe.
#pragma once

#include <chrono>
#include <map>
#include <memory>

#include "framework/backend.h"

namespace vcl::fltk {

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
  // Waits for the next event and dispatches it.
  void Wait();

 private:
  using Clock = std::chrono::steady_clock;
  // One arming of a timer; its address is the timeout's data, and it lives until the
  // timeout has been removed.
  struct Arming {
    EventLoop* loop;
    TTimer* timer;
    Clock::time_point due;
  };

  static void AddTimeout(Arming& arming, Clock::time_point now);
  static void OnTimeout(void* data);
  static void DrainWakePipe(int fd, void*);
  static void Nothing(void*) {}
  void Disarm(TTimer* timer);
  void Wake();

  Backend& backend_;
  std::map<TTimer*, std::unique_ptr<Arming>> timers_;
  int wake_pipe_[2] = {-1, -1};
};

}  // namespace vcl::fltk
