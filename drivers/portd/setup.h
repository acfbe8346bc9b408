// The service's start, done as root: its socket, its settings, the bridge's configuration
// file, the GPIO window's ports and its held-bits record, then the change to its own user
// with no capability left. What it opened stays open for the serving (main.cpp).
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "drivers/portd/session.h"
#include "hw/chipset.h"

namespace portd {

[[gnu::format(printf, 1, 2)]] [[noreturn]] void Die(const char* fmt, ...);
void Say(const char* line);
int64_t NowUs();

struct Setup {
  int listener;       // the socket, non-blocking
  int signals;        // a signalfd of the signals that end us
  int bridge_config;  // the bridge's configuration file in sysfs, all 256 bytes
  int record;         // the held-bits record, writable
  Board board;
  uint32_t control;  // the bridge's GPIO control word (GC)
  chipset::PortWindow window;
  int idle_ms;                                          // 0: never end for quiet
  char recorded[kLevelGroups * kRecordLineLength * 4];  // the last instance's record
  size_t recorded_length;
};

// Dies, saying why, when any step fails.
void SetUp(int argc, char** argv, Setup* setup);

}  // namespace portd
