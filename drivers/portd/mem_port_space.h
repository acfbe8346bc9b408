// The in-memory port space of the service's test build (tests/portd/mem_port_io.cpp): a
// file that the service maps shared, and the tests and benchmarks with it; its layout is
// here, beside the service, so that the benchmark takes nothing from the tests. Plain bytes for
// every port, and a log of every transfer with its time. It models no configuration latch: the
// service must never touch 0xCF8 or 0xCFC, and the log shows it if it does.
#pragma once

#include <stdint.h>

namespace portd {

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
  uint32_t deny_ports;  // nonzero: asking for ports fails as without CAP_SYS_RAWIO
  uint8_t io[0x10000];
  uint32_t log_count;  // transfers so far; those past the capacity are not kept
  MemTransfer log[kMemLogCapacity];
};

}  // namespace portd
