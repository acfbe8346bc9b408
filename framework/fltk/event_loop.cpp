#include "framework/fltk/event_loop.h"

#include <FL/Fl.H>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "framework/controls.h"
#include "framework/fltk/quit_signals.h"
#include "framework/tick_rule.h"

namespace vcl::fltk {

EventLoop::EventLoop(Backend& backend) : backend_(backend) {
  // Fl::wait runs the timeouts that are due before it waits, so a request to end the
  // program made by a tick would otherwise sit out the next wait; a byte on this pipe
  // ends that wait.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    Fl::add_fd(wake_pipe_[0], FL_READ, DrainWakePipe);
  }
  CatchQuitSignals(wake_pipe_[1]);
}

EventLoop::~EventLoop() {
  for (auto& [timer, arming] : timers_) Fl::remove_timeout(OnTimeout, arming.get());
  timers_.clear();
  CatchQuitSignals(-1);
  if (wake_pipe_[0] >= 0) {
    Fl::remove_fd(wake_pipe_[0]);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
  }
}

void EventLoop::Wait() {
  // A quit signal that came during a handler or a box, whose loop took its wake-up byte.
  if (PassOnQuitSignal(backend_)) return;
  // Unbounded: every termination request is made by a handler that runs inside this
  // wait, or by a signal; an event's handler ends it by itself, a tick's and a signal's
  // through the wake pipe. A bound would only add wake-ups, except without the pipe.
  Fl::wait(wake_pipe_[0] >= 0 ? 1e20 : 0.1);
  PassOnQuitSignal(backend_);
}

void EventLoop::Wake() {
  const char byte = 0;
  if (wake_pipe_[1] >= 0 && write(wake_pipe_[1], &byte, 1) < 0) {
    // Full: a wake-up is pending already.
  }
}

void EventLoop::DrainWakePipe(int fd, void*) {
  char buf[64];
  while (read(fd, buf, sizeof buf) > 0) {
  }
}

void EventLoop::TimerChanged(TTimer& timer) {
  Disarm(&timer);
  if (!timer.Armed()) return;
  const Clock::time_point now = Clock::now();
  auto arming = std::make_unique<Arming>(
      Arming{this, &timer, now + std::chrono::milliseconds(timer.Interval.get())});
  AddTimeout(*arming, now);
  timers_[&timer] = std::move(arming);
}

void EventLoop::Disarm(TTimer* timer) {
  auto it = timers_.find(timer);
  if (it == timers_.end()) return;
  Fl::remove_timeout(OnTimeout, it->second.get());
  timers_.erase(it);
}

void EventLoop::AddTimeout(Arming& arming, Clock::time_point now) {
  const double seconds =
      std::chrono::duration<double>(std::max(arming.due - now, Clock::duration(0))).count();
  Fl::add_timeout(seconds, OnTimeout, &arming);
}

void EventLoop::OnTimeout(void* data) {
  Arming& arming = *static_cast<Arming*>(data);
  EventLoop& loop = *arming.loop;
  TTimer& timer = *arming.timer;
  Clock::time_point now = Clock::now();
  // FLTK 1.3 shortens a new timeout by how late the last one ran, so a wakeup may come
  // early; the steady clock decides.
  if (arming.due - now > std::chrono::milliseconds(1)) {
    AddTimeout(arming, now);
    return;
  }
  now = std::max(now, arming.due);
  const Clock::duration interval = std::chrono::milliseconds(timer.Interval.get());
  arming.due = NextTickDue(arming.due, now, interval);
  // Armed again before the handler runs, so that a modal loop inside it keeps ticking.
  // The handler may disarm the timer, which ends `arming`: it is not touched after this.
  AddTimeout(arming, Clock::now());
  if (EventSink* sink = loop.backend_.Sink()) {
    sink->TimerTick(timer);
    if (sink->Terminated()) loop.Wake();
  }
  // FLTK charges a handler's time to the pending timeouts only when one is added; without
  // this, a timeout that fell due during a long handler would wait for the next one.
  Fl::add_timeout(0.0, Nothing);
  Fl::remove_timeout(Nothing);
}

}  // namespace vcl::fltk
