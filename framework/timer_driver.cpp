#include "framework/timer_driver.h"

#include <algorithm>

#include "framework/controls.h"
#include "framework/tick_rule.h"

namespace vcl {

void TimerDriver::Changed(TTimer& timer) {
  Destroyed(timer);
  if (!timer.Armed()) return;
  const Clock::time_point now = Clock::now();
  auto arming = std::make_unique<Arming>(
      Arming{*this, timer, next_id_++, now + std::chrono::milliseconds(timer.Interval.get())});
  Arm(*arming, arming->due - now);
  armed_[&timer] = std::move(arming);
}

void TimerDriver::Destroyed(TTimer& timer) {
  auto it = armed_.find(&timer);
  if (it == armed_.end()) return;
  Disarm(*it->second);
  armed_.erase(it);
}

void TimerDriver::DisarmAll() {
  for (auto& [timer, arming] : armed_) Disarm(*arming);
  armed_.clear();
}

TimerDriver::Arming* TimerDriver::Find(uintptr_t id) const {
  for (const auto& [timer, arming] : armed_) {
    if (arming->id == id) return arming.get();
  }
  return nullptr;
}

void TimerDriver::Elapsed(Arming& arming) {
  TTimer& timer = arming.timer;
  Clock::time_point now = Clock::now();
  // System timers may go off early: FLTK 1.3 shortens a new timeout by how late the last
  // one ran, and Windows runs its timers on a coarse clock. The steady clock decides.
  if (arming.due - now > std::chrono::milliseconds(1)) {
    Arm(arming, arming.due - now);
    return;
  }
  now = std::max(now, arming.due);
  const Clock::duration interval = std::chrono::milliseconds(timer.Interval.get());
  arming.due = NextTickDue(arming.due, now, interval);
  // Armed again before the handler runs, so that a modal loop inside it keeps ticking.
  // The handler may disarm the timer, which ends `arming`: it is not touched after this.
  Arm(arming, arming.due - Clock::now());
  if (EventSink* sink = Sink()) sink->TimerTick(timer);
  Ticked();
}

}  // namespace vcl
