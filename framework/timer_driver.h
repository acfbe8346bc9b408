// What every desktop backend shares about timers: when each falls due, on the steady
// clock, with the tick rule of framework/tick_rule.h. A platform's driver derives from it
// and arms its system's timers only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>

#include "framework/backend.h"

namespace vcl {

class TimerDriver {
 public:
  using Clock = std::chrono::steady_clock;

  // One arming of a timer. It lives until the timer is changed or destroyed, so a
  // system timer may carry its address.
  struct Arming {
    TimerDriver& driver;
    TTimer& timer;
    uintptr_t id;  // new for every arming, so that a stale system tick finds nothing
    Clock::time_point due;
  };

  // Ticks go to `backend`'s event sink.
  explicit TimerDriver(Backend& backend) : backend_(backend) {}
  virtual ~TimerDriver() = default;
  TimerDriver(const TimerDriver&) = delete;
  TimerDriver& operator=(const TimerDriver&) = delete;

  // Disarms the timer and, if it is armed, starts its period anew.
  void Changed(TTimer& timer);
  void Destroyed(TTimer& timer);
  // The system timer of `arming` went off.
  void Elapsed(Arming& arming);
  // The arming with this id; null once it has ended.
  Arming* Find(uintptr_t id) const;

 protected:
  // The system timer of `arming` is to go off `wait` from now (at once if that is not
  // positive), in place of any it has pending; the driver then calls Elapsed.
  virtual void Arm(Arming& arming, Clock::duration wait) = 0;
  virtual void Disarm(Arming& arming) = 0;
  // After a tick has been dispatched.
  virtual void Ticked() {}
  // Disarms every timer; a driver's destructor calls it while its native calls work.
  void DisarmAll();
  EventSink* Sink() const { return backend_.Sink(); }
  Backend& GetBackend() const { return backend_; }

 private:
  Backend& backend_;
  std::map<TTimer*, std::unique_ptr<Arming>> armed_;
  uintptr_t next_id_ = 1;
};

}  // namespace vcl
