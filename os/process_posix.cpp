#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>

#include "os/process.h"

namespace os {

void OpenStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) != -1) continue;
    // The lowest free descriptor is this one: the ones below are open by now.
    const int null = open("/dev/null", O_RDWR);
    if (null >= 0 && null != fd) {
      dup2(null, fd);
      close(null);
    }
  }
}

namespace {

// Those of kill, the terminal and the session that end or stop the process by default and
// can be caught. The faults (SEGV, BUS, ...) cannot wait: they would come again at once.
sigset_t HeldSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig :
       {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU}) {
    sigaddset(&set, sig);
  }
  return set;
}

sigset_t g_mask_before;
int g_holds = 0;

}  // namespace

SignalHold::SignalHold() {
  if (g_holds++ == 0) {
    const sigset_t held = HeldSignals();
    pthread_sigmask(SIG_BLOCK, &held, &g_mask_before);
  }
}

SignalHold::~SignalHold() {
  if (--g_holds == 0) pthread_sigmask(SIG_SETMASK, &g_mask_before, nullptr);
}

}  // namespace os
