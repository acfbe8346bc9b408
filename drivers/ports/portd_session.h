// The port helper's judgement: which transfer the program may make, and which level bits
// it raised and has not lowered. No system calls here, so that the rules are tested and
// fuzzed on any machine; portd_main.cpp feeds it requests and the clock.
//
// Built without the C++ library (no exceptions, no allocation): the helper links the C
// library only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "drivers/ports/portd_protocol.h"
#include "hw/chipset.h"

namespace portd {

// How the session reaches the ports and standard error.
struct PortIo {
  void* context;
  uint32_t (*in)(void* context, uint16_t port, uint8_t size);
  void (*out)(void* context, uint16_t port, uint32_t value, uint8_t size);
  void (*say)(void* context, const char* line);
};

// The longest a level bit may stay raised; /etc may say otherwise within the limits.
inline constexpr int kDefaultOnTimeMs = 1000;
inline constexpr int kMinOnTimeMs = 50;
inline constexpr int kMaxOnTimeMs = 5000;

// How long a helper waits for the lock that an ending helper still holds.
inline constexpr int kLockHandoverMs = 1000;

// Reads "max_on_ms=N" from the helper's settings text ('#' starts a comment). False, and
// *on_time_ms untouched, when the text says nothing valid about it.
bool ParseOnTime(const char* text, size_t length, int* on_time_ms);

class Session {
 public:
  enum Outcome { kAnswer, kClose };

  // vendor_device and gpio_base_reg: what the bridge's registers 0x00 and 0x48 held when
  // the helper took the ports.
  Session(const PortIo& io, uint32_t vendor_device, uint32_t gpio_base_reg, int on_time_ms);

  // One packet as received, of any length. kAnswer fills *reply; kClose means a malformed
  // request: the caller closes the channel after LowerAll.
  Outcome Handle(const void* packet, size_t length, int64_t now_us, Reply* reply);

  // Lowers every bit that has been up for the on-time. Returns when the next one falls
  // due, or -1 when nothing is held.
  int64_t Tick(int64_t now_us);

  // Lowers everything held, saying why ("after the program went away").
  void LowerAll(const char* why);

  // The rules alone, before any narrowing by the program's WinIo32.sys.
  bool Granted(uint8_t op, uint16_t port, uint32_t value, uint8_t size) const;

  bool Started() const { return started_; }

 private:
  struct Level {
    uint16_t port;
    const char* name;
    bool known_valid;
    uint32_t known;  // the register's value as last read or written here
    uint32_t held;   // bits the program raised and has not lowered
    int64_t raised_at_us[chipset::kRegisterBits];
  };
  struct Range {
    uint32_t first, last;
  };

  Level* LevelAt(uint16_t port);
  bool Allowed(uint8_t op, uint16_t port, uint32_t value, uint8_t size) const;
  void Track(Level& level, uint32_t value, int64_t now_us);
  void Lower(Level& level, uint32_t bits, const char* why);

  PortIo io_;
  int64_t on_time_us_;
  uint32_t window_first_ = 0, window_end_ = 0;  // empty: no GPIO window
  Level levels_[6] = {};
  unsigned level_count_ = 0;
  Range allow_[kMaxAllowRanges] = {};
  unsigned allow_count_ = 0;
  bool limited_ = false;  // the program's allow list applies
  bool started_ = false;
};

}  // namespace portd
