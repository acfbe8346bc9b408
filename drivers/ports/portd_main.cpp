// tillkick-portd: the one part of TillKick that holds a privilege. The real-port library
// starts it with one end of a socketpair as fd 3; it serves that program alone and ends
// with it. It holds CAP_SYS_RAWIO as a file capability and nothing else, takes the ports
// for one program per machine, allows only the transfers the program makes (the session's
// rules), and lowers every kick line the program leaves high: when the program goes away
// and after a maximum on-time. A solenoid left powered burns.
//
// Linked against the C library only, and trusting nothing it is given: not its
// environment, not its descriptors, not its requests.
#include <errno.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "drivers/ports/grant.h"
#include "drivers/ports/portd_io.h"
#include "drivers/ports/portd_session.h"

namespace {

using portd::kChannelFd;

[[noreturn]] void Die(const char* fmt, const char* detail) {
  dprintf(STDERR_FILENO, "%s: ", portd::kHelperName);
  dprintf(STDERR_FILENO, fmt, detail);
  dprintf(STDERR_FILENO, "\n");
  _exit(1);
}

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

void Say(void*, const char* line) { dprintf(STDERR_FILENO, "%s: %s\n", portd::kHelperName, line); }
uint32_t In(void*, uint16_t port, uint8_t size) { return portd::PortIn(port, size); }
void Out(void*, uint16_t port, uint32_t value, uint8_t size) { portd::PortOut(port, value, size); }

// Standard error and its neighbours must be open, or the lock or the channel could take
// their numbers.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) _exit(1);
  }
}

// Fd 3 must be a socketpair end made by the process that started us: our parent.
pid_t CheckChannel() {
  struct stat st {};
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (fstat(kChannelFd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      getsockopt(kChannelFd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    Die("%s", "fd 3 is not a local socket: start it through the real-port library");
  }
  len = sizeof type;
  if (getsockopt(kChannelFd, SOL_SOCKET, SO_TYPE, &type, &len) != 0 || type != SOCK_SEQPACKET) {
    Die("%s", "fd 3 is not a packet socket");
  }
  ucred peer{};
  len = sizeof peer;
  if (getsockopt(kChannelFd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    Die("%s", "fd 3 has no peer");
  }
  return peer.pid;
}

// Signals that end us arrive through a descriptor, between requests.
int SignalChannel() {
  sigset_t ending;
  sigemptyset(&ending);
  const int kEnding[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  for (int s : kEnding) {
    signal(s, SIG_DFL);  // an ignored one would be dropped, the parent's death signal too
    sigaddset(&ending, s);
  }
  signal(SIGPIPE, SIG_IGN);
  if (sigprocmask(SIG_SETMASK, &ending, nullptr) != 0) Die("%s", "cannot block signals");
  const int fd = signalfd(-1, &ending, SFD_CLOEXEC);
  if (fd < 0) Die("signalfd: %s", strerror(errno));
  return fd;
}

// CAP_SYS_RAWIO, if we have it, and nothing else; none for children, none ambient.
void KeepOnlyRawio() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) Die("capget: %s", strerror(errno));
  const uint32_t rawio = CAP_TO_MASK(CAP_SYS_RAWIO);
  const unsigned word = CAP_TO_INDEX(CAP_SYS_RAWIO);
  for (unsigned i = 0; i < 2; ++i) {
    const uint32_t keep = i == word ? rawio : 0;
    data[i].permitted &= keep;
    data[i].effective &= keep;
    data[i].inheritable = 0;
  }
  if (syscall(SYS_capset, &header, data) != 0) Die("capset: %s", strerror(errno));
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Die("no_new_privs: %s", strerror(errno));
}

int OnTimeMs() {
  int on_time = portd::kDefaultOnTimeMs;
  const int fd = open(portd::kSettingsFile, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return on_time;
  struct stat st {};
  char text[4096];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && portd::SettingsOwnerTrusted(st.st_uid) &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    n = read(fd, text, sizeof text);
  } else {
    dprintf(STDERR_FILENO, "%s: %s ignored: not a file that only root may write\n",
            portd::kHelperName, portd::kSettingsFile);
  }
  close(fd);
  if (n > 0 && !portd::ParseOnTime(text, static_cast<size_t>(n), &on_time)) {
    dprintf(STDERR_FILENO, "%s: %s: no max_on_ms from %d to %d, keeping %d ms\n",
            portd::kHelperName, portd::kSettingsFile, portd::kMinOnTimeMs, portd::kMaxOnTimeMs,
            on_time);
  }
  return on_time;
}

// One helper per machine holds the ports, for as long as it lives. The helper of a
// program that has just died may still be lowering its lines: a program started again at
// once waits a moment for it to end, a second program on the board is refused after that.
void TakeLock() {
  const int fd = open(portd::kLockFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0660);
  if (fd < 0) {
    dprintf(STDERR_FILENO, "%s: cannot open the lock %s: %s\n", portd::kHelperName,
            portd::kLockFile, strerror(errno));
    _exit(1);
  }
  const int64_t give_up = NowUs() + int64_t{portd::kLockHandoverMs} * 1000;
  int rc;
  while ((rc = flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EWOULDBLOCK && NowUs() < give_up) {
    const timespec step{0, 10 * 1000 * 1000};
    nanosleep(&step, nullptr);
  }
  if (rc != 0) {
    dprintf(STDERR_FILENO, "%s: the ports are in use by another program (lock %s)\n",
            portd::kHelperName, portd::kLockFile);
    _exit(1);
  }
}

uint32_t ReadBridge(uint32_t reg) {
  portd::PortOut(chipset::CONFIG_ADDRESS, chipset::kLpcBridgeAddress | reg, chipset::kRegisterSize);
  return portd::PortIn(chipset::CONFIG_DATA, chipset::kRegisterSize);
}

void RefusedPorts() {
  Die("the kernel refused the ports: %s (has the helper its capability? see tillkick-real-board "
      "status)",
      strerror(errno));
}

}  // namespace

int main() {
  clearenv();
  KeepStandardDescriptors();
  const pid_t peer = CheckChannel();
  close_range(kChannelFd + 1, ~0U, 0);
  const int signals = SignalChannel();
  // The death signal is not inherited across the exec that gave us the capability: set
  // it now, then make sure the parent had not already gone.
  prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  if (getppid() != peer) Die("%s", "not started by the program at the other end of fd 3");
  // Out of the terminal's job control: a Ctrl-Z that stops the program must not stop
  // the watchdog too.
  setsid();
  KeepOnlyRawio();
  if (!portd::PreparePorts()) Die("%s", "no port space");
  const int on_time_ms = OnTimeMs();
  TakeLock();
  if (chdir("/") != 0) Die("chdir: %s", strerror(errno));

  if (!portd::OpenPorts(chipset::CONFIG_ADDRESS, chipset::kConfigPairLength)) RefusedPorts();
  const uint32_t vendor_device = ReadBridge(chipset::VID);
  const uint32_t gpio_base_reg = ReadBridge(chipset::GPIOBASE);
  const auto window = ports::GpioWindow(gpio_base_reg);
  if (ports::IsIntelBridge(vendor_device) && window &&
      !portd::OpenPorts(static_cast<uint16_t>(window->first), window->end - window->first)) {
    RefusedPorts();
  }

  portd::Session session({nullptr, In, Out, Say}, vendor_device, gpio_base_reg, on_time_ms);
  const char* why = "after the program went away";
  int status = 0;
  for (;;) {
    const int64_t due = session.Tick(NowUs());
    timespec wait{};
    if (due >= 0) {
      const int64_t us = due > NowUs() ? due - NowUs() : 0;
      wait = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    }
    pollfd fds[2] = {{kChannelFd, POLLIN, 0}, {signals, POLLIN, 0}};
    const int n = ppoll(fds, 2, due >= 0 ? &wait : nullptr, nullptr);
    if (n < 0 && errno != EINTR) break;
    if (n <= 0) continue;
    if (fds[1].revents) {
      // The parent's death signal, or someone ending us while the program lives.
      if (getppid() == peer) why = "on a signal";
      break;
    }
    if (!fds[0].revents) continue;
    unsigned char packet[64];
    const ssize_t got = recv(kChannelFd, packet, sizeof packet, MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (got <= 0) break;
    portd::Reply reply{};
    if (session.Handle(packet, static_cast<size_t>(got), NowUs(), &reply) ==
        portd::Session::kClose) {
      Say(nullptr, "refused a malformed request and closed the channel");
      why = "after a malformed request";
      status = 1;
      break;
    }
    if (send(kChannelFd, &reply, sizeof reply, MSG_NOSIGNAL) != sizeof reply) break;
  }
  session.LowerAll(why);
  return status;
}
