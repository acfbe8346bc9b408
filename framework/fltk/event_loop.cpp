#include "framework/fltk/event_loop.h"

#include <FL/Fl.H>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "framework/fltk/quit_signals.h"

namespace vcl::fltk {

EventLoop::EventLoop(Backend& backend) : TimerDriver(backend) {
  // Fl::wait runs the timeouts that are due before it waits, so a request to end the
  // program made by a tick would otherwise sit out the next wait; a byte on this pipe
  // ends that wait.
  if (pipe2(wake_pipe_, O_CLOEXEC | O_NONBLOCK) == 0) {
    Fl::add_fd(wake_pipe_[0], FL_READ, DrainWakePipe);
  }
  CatchQuitSignals(wake_pipe_[1]);
}

EventLoop::~EventLoop() {
  DisarmAll();
  CatchQuitSignals(-1);
  if (wake_pipe_[0] >= 0) {
    Fl::remove_fd(wake_pipe_[0]);
    close(wake_pipe_[0]);
    close(wake_pipe_[1]);
  }
}

void EventLoop::Wait() {
  // A quit signal that came during a handler or a box, whose loop took its wake-up byte.
  if (PassOnQuitSignal(GetBackend())) return;
  // Unbounded: every termination request is made by a handler that runs inside this
  // wait, or by a signal; an event's handler ends it by itself, a tick's and a signal's
  // through the wake pipe. A bound would only add wake-ups, except without the pipe.
  Fl::wait(wake_pipe_[0] >= 0 ? 1e20 : 0.1);
  PassOnQuitSignal(GetBackend());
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

// FLTK's timeouts go off once: each arming adds one, and the last has gone off by then.
void EventLoop::Arm(Arming& arming, Clock::duration wait) {
  const double seconds = std::chrono::duration<double>(std::max(wait, Clock::duration(0))).count();
  Fl::add_timeout(seconds, OnTimeout, &arming);
}

void EventLoop::Disarm(Arming& arming) { Fl::remove_timeout(OnTimeout, &arming); }

void EventLoop::OnTimeout(void* data) {
  auto& arming = *static_cast<Arming*>(data);
  arming.driver.Elapsed(arming);
}

void EventLoop::Ticked() {
  if (EventSink* sink = Sink(); sink && sink->Terminated()) Wake();
  // FLTK charges a handler's time to the pending timeouts only when one is added; without
  // this, a timeout that fell due during a long handler would wait for the next one.
  Fl::add_timeout(0.0, Nothing);
  Fl::remove_timeout(Nothing);
}

}  // namespace vcl::fltk
