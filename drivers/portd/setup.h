// The service's start, done as root, in two steps with the lowering of what the last
// instance held between them: first the state folder's lock, the held-bits record, the
// settings, the bridge's configuration file and the GPIO window's ports, which is all a
// lowering needs, and nothing that can fail for another reason; then the socket, the
// signals, the kernel-driver check and the change to its own user with no capability
// left. What it opened stays open for the serving (main.cpp).
#pragma once

#include <signal.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include "drivers/portd/port_io.h"
#include "drivers/portd/session.h"
#include "hw/chipset.h"

namespace portd {

[[gnu::format(printf, 1, 2)]] [[noreturn]] void Die(const char* fmt, ...);
void Say(const char* line);
int64_t NowUs();
// Two writers of one level register lose each other's changes: with a kernel driver bound
// to the chipset's GPIO block (in paths.sysfs), the service says so and ends.
void RefuseKernelDriver(const Paths& paths);

// From root (the sleep hook, through --sleep and --wake) to the serving instance.
inline constexpr int kSleepSignal = SIGUSR1;
inline constexpr int kWakeSignal = SIGUSR2;

enum class Mode {
  kServe,
  kLower,  // lower what the record holds, and end (the unit's ExecStopPost)
  kSleep,  // the machine goes to sleep (the systemd-sleep hook): lowered, no raise
  kWake,   // and has woken
};

struct Setup {
  PortIo io;  // this build's ports, its paths filled from the options
  Mode mode;
  bool activated;      // started by the socket unit
  const char* listen;  // --listen PATH, or nullptr
  int listener;        // the socket, non-blocking
  int signals;         // a signalfd of the signals that end us, and of sleep and wake
  int bridge_config;   // the bridge's configuration file in sysfs, all 256 bytes
  int lock;            // the state folder's lock, held as long as we run
  int record;          // the held-bits record, writable
  Board board;
  int client_idle_ms;
  uint32_t control;  // the bridge's GPIO control word (GC)
  chipset::PortWindow window;
  int idle_ms;                 // 0: never end for quiet
  uid_t starter;               // who started us: root, or the test's user; its signals count
  char recorded[kRecordSize];  // the last instance's record
  size_t recorded_length;
};

// Dies, saying why, when a step fails; the record is left as it was.
void SetUpPorts(int argc, char** argv, Setup* setup);
void SetUpServing(Setup* setup);

}  // namespace portd
