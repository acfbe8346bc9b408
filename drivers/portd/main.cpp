// tillkick-portd: the port service, the one part of TillKick that ever holds a privilege.
// It starts as root, opens the LPC bridge's configuration file in sysfs, asks the kernel
// for the GPIO window's ports, and then serves as a system user of its own with no
// capability at all, so that no user can stop, kill or trace it. Clients reach it through
// a SOCK_SEQPACKET socket (systemd's, on fd 3, or its own with --listen), one at a time;
// it allows only the transfers the program makes (the session's rules), and lowers every
// kick line a client leaves high: when the client goes away or stays silent, when the
// coil has used its budget, before the machine sleeps, and at its own end and next start
// (a child of its own lowers at once when it is killed, and the unit's ExecStopPost runs
// --lower should both be). A solenoid left powered burns.
//
// Linked against the C library only, and trusting nothing it is given: not its
// environment, not its descriptors, not its requests.
//   tillkick-portd [--listen PATH] [--state DIR] [--idle-exit MS]
//   tillkick-portd --lower | --sleep | --wake [--state DIR]
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include "drivers/portd/port_io.h"
#include "drivers/portd/portd_protocol.h"
#include "drivers/portd/session.h"
#include "drivers/portd/setup.h"
#include "hw/chipset.h"

namespace {

using portd::NowUs;

// Packets taken at most from a client that may have gone, before a second one is refused.
constexpr int kBurst = 64;

// The connection, and the process that made it: a child of the program may keep the
// connection open after the program has died, and the program's death is what counts.
struct Client {
  int fd = -1;
  ucred peer{};
  int pidfd = -1;       // readable once the program has ended
  int64_t last_us = 0;  // its last request, or its connection
};

void Hangup(portd::Session& session, Client& c, const char* why) {
  session.LowerAll(why, NowUs());
  close(c.fd);
  if (c.pidfd >= 0) close(c.pidfd);
  c = Client{};
}

// Up to count of the client's requests, fewer when it has sent no more. Answers never
// wait: a client that does not take them is dropped like one that sends what does not
// read.
void Serve(portd::Session& session, Client& c, int count) {
  for (int i = 0; i < count && c.fd >= 0; ++i) {
    unsigned char packet[64];
    const ssize_t got = recv(c.fd, packet, sizeof packet, MSG_TRUNC | MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && errno == EAGAIN) return;
    if (got <= 0) return Hangup(session, c, "after the program went away");
    c.last_us = NowUs();
    portd::Reply reply{};
    if (session.Handle(packet, static_cast<size_t>(got), NowUs(), &reply) ==
        portd::Session::kClose) {
      portd::Say("refused a malformed request and closed the channel");
      return Hangup(session, c, "after a malformed request");
    }
    if (send(c.fd, &reply, sizeof reply, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof reply) {
      if (errno != EAGAIN) return Hangup(session, c, "after the program went away");
      portd::Say("dropped a client that does not take its answers");
      return Hangup(session, c, "after a malformed request");
    }
  }
}

void Accept(int listener, portd::Session& session, Client& c) {
  const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
  if (fd < 0) return;
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) {
    close(fd);
    return;
  }
  // A client that has just gone is gone before the next one is told the ports are taken.
  if (c.fd >= 0) Serve(session, c, kBurst);
  if (c.fd >= 0) {
    const portd::Busy busy{portd::kBusy, {}, static_cast<uint32_t>(c.peer.pid), c.peer.uid};
    send(fd, &busy, sizeof busy, MSG_DONTWAIT | MSG_NOSIGNAL);
    close(fd);
    return;
  }
  const portd::Reply hello{1, portd::kHello, 0, portd::kProtocolVersion};
  if (send(fd, &hello, sizeof hello, MSG_DONTWAIT | MSG_NOSIGNAL) != sizeof hello) {
    close(fd);
    return;
  }
  session.Connect();
  c = Client{fd, peer, static_cast<int>(syscall(SYS_pidfd_open, peer.pid, 0)), NowUs()};
  if (c.pidfd < 0 && errno == ESRCH) Hangup(session, c, "after the program went away");
}

// A signal from the signalfd: true when it ends us. Sleep and wake count from root (the
// sleep hook) or whoever started us, and from nobody else.
bool Ends(const signalfd_siginfo& info, portd::Session& session, const portd::Setup& setup) {
  const int signo = static_cast<int>(info.ssi_signo);
  if (signo != portd::kSleepSignal && signo != portd::kWakeSignal) return true;
  char line[128];
  if (info.ssi_uid != 0 && info.ssi_uid != setup.starter) {
    snprintf(line, sizeof line, "ignored signal %d from uid %u", signo, info.ssi_uid);
    portd::Say(line);
  } else if (signo == portd::kSleepSignal) {
    session.Sleep(NowUs());
    portd::Say("the machine goes to sleep: no raise until it has woken");
  } else {
    session.Wake(NowUs());
    portd::Say("the machine has woken");
  }
  return false;
}

// The lines' guard: a child with our port access and our record that waits for us to end,
// however we end, and then lowers what the record holds at once. Without it a kill leaves
// the lines up until systemd has run ExecStopPost, which under load takes longer than a
// solenoid should be powered. It lowers only while it holds the state folder's lock, so
// that it never works beside a new instance (which would lower the record itself).
void StartGuard(portd::Session& session, const portd::Setup& setup) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) {
    portd::Say("no guard for the lines: pipe failed; ExecStopPost lowers them should we die");
    return;
  }
  const pid_t pid = fork();
  if (pid != 0) {
    close(ends[0]);
    if (pid < 0) {
      close(ends[1]);
      portd::Say("no guard for the lines: fork failed; ExecStopPost lowers them should we die");
    }
    return;  // ends[1] stays open for as long as we live
  }
  // Not the service's name: whoever lists the service finds the serving instance alone.
  prctl(PR_SET_NAME, "portd-guard");
  close(ends[1]);
  close(setup.listener);
  close(setup.signals);
  char byte;
  while (read(ends[0], &byte, 1) < 0 && errno == EINTR) {
  }
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(setup.lock, F_SETLK, &whole) != 0) _exit(0);
  char text[portd::kRecordSize];
  const ssize_t got = pread(setup.record, text, sizeof text, 0);
  session.LowerRecorded(text, got > 0 ? static_cast<size_t>(got) : 0, NowUs());
  _exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  portd::Setup setup{};
  portd::SetUpPorts(argc, argv, &setup);

  portd::Session session({&setup,
                          [](void* c, uint16_t port, uint8_t size) {
                            return static_cast<portd::Setup*>(c)->io.in(port, size);
                          },
                          [](void* c, uint16_t port, uint32_t value, uint8_t size) {
                            static_cast<portd::Setup*>(c)->io.out(port, value, size);
                          },
                          [](void* c, uint32_t offset, uint8_t size, uint32_t* value) {
                            *value = 0;
                            return pread(static_cast<portd::Setup*>(c)->bridge_config, value, size,
                                         offset) == size;
                          },
                          [](void* c, const char* text, size_t length) {
                            return pwrite(static_cast<portd::Setup*>(c)->record, text, length, 0) ==
                                   static_cast<ssize_t>(length);
                          },
                          [](void*, const char* line) { portd::Say(line); }},
                         setup.board);
  // Still root, before anything else that could fail: what the last instance held goes
  // down, and only then is its record replaced.
  session.LowerRecorded(setup.recorded, setup.recorded_length, NowUs());
  switch (setup.mode) {
    case portd::Mode::kServe:
      break;
    case portd::Mode::kLower:
      return 0;
    case portd::Mode::kSleep:
      session.Sleep(NowUs());
      return 0;
    case portd::Mode::kWake:
      session.Wake(NowUs());
      return 0;
  }
  portd::SetUpServing(&setup);
  StartGuard(session, setup);
  {
    char line[320];
    const portd::Board& board = setup.board;
    const chipset::PortWindow window = setup.window;
    if (window.Empty()) {
      snprintf(line, sizeof line, "bridge %04X:%04X, no GPIO window; serving as uid %u",
               board.vendor_device & 0xFFFF, board.vendor_device >> 16, getuid());
    } else {
      snprintf(line, sizeof line,
               "bridge %04X:%04X, GPIO window 0x%04X-0x%04X (GC 0x%08X), kick bits 0x%08X "
               "0x%08X 0x%08X, on-time %d ms, silent clients %d ms%s; serving as uid %u",
               board.vendor_device & 0xFFFF, board.vendor_device >> 16, window.first,
               window.end - 1, setup.control, board.kick.bits[0], board.kick.bits[1],
               board.kick.bits[2], board.on_time_ms, setup.client_idle_ms,
               session.Asleep() ? ", asleep" : "", getuid());
    }
    portd::Say(line);
  }

  Client client;
  const char* why = "on a signal";
  bool had_client = false;
  int64_t quiet_since = NowUs();
  const int64_t idle_us = int64_t{setup.idle_ms} * 1000;
  const int64_t silent_us = int64_t{setup.client_idle_ms} * 1000;
  for (;;) {
    const int64_t now = NowUs();
    int64_t wake = session.Tick(now);
    if (client.fd >= 0) {
      if (now - client.last_us >= silent_us) {
        char line[96];
        snprintf(line, sizeof line, "hung up on a client silent for %d ms", setup.client_idle_ms);
        portd::Say(line);
        Hangup(session, client, "after the program fell silent");
        quiet_since = now;
        had_client = false;
        continue;
      }
      if (wake < 0 || client.last_us + silent_us < wake) wake = client.last_us + silent_us;
    }
    if (client.fd < 0 && !session.Holds() && idle_us > 0) {
      if (now - quiet_since >= idle_us) {
        portd::Say("ending after a quiet while, nothing held");
        return 0;
      }
      if (wake < 0 || quiet_since + idle_us < wake) wake = quiet_since + idle_us;
    }
    timespec wait{};
    if (wake >= 0) {
      const int64_t us = wake > now ? wake - now : 0;
      wait = {static_cast<time_t>(us / 1000000), static_cast<long>(us % 1000000) * 1000};
    }
    pollfd fds[4] = {{setup.signals, POLLIN, 0},
                     {client.fd, POLLIN, 0},
                     {setup.listener, POLLIN, 0},
                     {client.pidfd, POLLIN, 0}};
    const int n = ppoll(fds, 4, wake >= 0 ? &wait : nullptr, nullptr);
    if (n < 0 && errno != EINTR) {
      char line[96];
      snprintf(line, sizeof line, "ending: poll: %s", strerror(errno));
      portd::Say(line);
      why = "before ending";
      break;
    }
    if (n <= 0) continue;
    if (fds[0].revents) {
      signalfd_siginfo info{};
      if (read(setup.signals, &info, sizeof info) == sizeof info && !Ends(info, session, setup)) {
        continue;
      }
      break;
    }
    // One request a turn, so that the watchdog and the socket get theirs.
    if (client.fd >= 0 && fds[1].revents) Serve(session, client, 1);
    if (client.pidfd >= 0 && fds[3].revents) {
      Hangup(session, client, "after the program went away");
    }
    if (fds[2].revents) Accept(setup.listener, session, client);
    if (client.fd < 0 && had_client) quiet_since = NowUs();
    had_client = client.fd >= 0;
  }
  session.LowerAll(why, NowUs());
  return 0;
}
