// The in-memory port space of the helper's test build: a file that the helper maps
// shared, and the tests and benchmarks with it. It models configuration mechanism #1 for
// the LPC bridge, plain bytes everywhere else, and logs every transfer with its time.
#pragma once

#include <stdint.h>

namespace portd {

inline constexpr const char* kMemSpaceFile = "portspace.mem";  // in the helper's start directory
inline constexpr uint32_t kMemSpaceMagic = 0x504F5254;
inline constexpr uint32_t kMemLogCapacity = 1 << 16;

struct MemTransfer {
  int64_t time_us;  // CLOCK_MONOTONIC
  uint16_t port;
  uint8_t size;
  uint8_t write;
  uint32_t value;
};

struct MemSpace {
  uint32_t magic;
  uint32_t deny_ports;      // nonzero: asking for ports fails as without CAP_SYS_RAWIO
  uint32_t config_address;  // the last word written to 0xCF8
  uint32_t bridge[64];      // configuration space of bus 0, device 31, function 0
  uint8_t io[0x10000];      // every other port
  uint32_t log_count;       // transfers so far; those past the capacity are not kept
  MemTransfer log[kMemLogCapacity];
};

}  // namespace portd
