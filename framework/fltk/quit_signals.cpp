/*
 * Notes quit signals in a flag a handler may set and wakes the event loop with a byte on a pipe;
 * PassOnQuitSignal later turns the flag into a single EndSession call on the backend's sink.
 */
#include "framework/fltk/quit_signals.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

namespace vcl::fltk {

namespace {

volatile sig_atomic_t g_signalled = 0;
volatile sig_atomic_t g_wake_fd = -1;
bool g_passed_on = false;

// Calls only write, and restores errno so the interrupted code sees its own value.
void OnQuitSignal(int) {
  const int saved_errno = errno;
  g_signalled = 1;
  const char byte = 0;
  if (g_wake_fd >= 0 && write(g_wake_fd, &byte, 1) < 0) {
    // Full: a wake-up is pending already.
  }
  errno = saved_errno;
}

}  // namespace

void CatchQuitSignals(int wake_fd) {
  g_wake_fd = wake_fd;
  static bool installed = false;
  if (installed) return;
  installed = true;
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    struct sigaction before {};
    if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    struct sigaction action {};
    action.sa_handler = OnQuitSignal;
    sigemptyset(&action.sa_mask);
    // SA_RESTART resumes interrupted system calls instead of failing them with EINTR.
    action.sa_flags = SA_RESTART;
    sigaction(sig, &action, nullptr);
  }
}

bool PassOnQuitSignal(Backend& backend) {
  if (!g_signalled || g_passed_on) return false;
  g_passed_on = true;
  if (EventSink* sink = backend.Sink()) sink->EndSession();
  return true;
}

}  // namespace vcl::fltk
