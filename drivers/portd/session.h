// The port service's judgement: which transfer a client may make, and the watchdog of
// the drawer's lines. No system calls here, so that the rules are tested and fuzzed on
// any machine; main.cpp feeds it requests and the clock.
//
// One Session lives as long as the service; each client in turn gets Connect, its
// requests and LowerAll. The drawer's coil is one load, judged over time whoever asks: a
// budget fills while any kick bit is up and drains while all are down, and the coil may
// rise again only once it has rested as long as it was powered. A lowering is never
// refused.
//
// Built without the C++ library (no exceptions, no allocation): the service links the C
// library only.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "drivers/portd/portd_protocol.h"
#include "drivers/portd/settings.h"
#include "hw/chipset.h"

namespace portd {

// How the session reaches the ports, the bridge's configuration space, its record of
// held bits and standard error.
struct SessionIo {
  void* context;
  uint32_t (*in)(void* context, uint16_t port, uint8_t size);
  void (*out)(void* context, uint16_t port, uint32_t value, uint8_t size);
  // size bytes of the bridge's configuration space at offset; false when it cannot.
  bool (*config)(void* context, uint32_t offset, uint8_t size, uint32_t* value);
  // Replaces the record of held bits with text; false when it cannot.
  bool (*record)(void* context, const char* text, size_t length);
  void (*say)(void* context, const char* line);
};

// What the service found at its start, and its settings.
struct Board {
  uint32_t vendor_device;  // the bridge's register 0x00
  uint32_t gpio_base_reg;  // and 0x48
  int on_time_ms;
  KickMask kick;
};

// The GPIO window the service serves: the one its GPIOBASE decodes on an Intel bridge, and
// none when that would reach below 0x100, where the legacy devices sit (0x92, 0xB2).
inline constexpr uint32_t kLowestGpioBase = 0x100;
chipset::PortWindow ServedWindow(uint32_t vendor_device, uint32_t gpio_base_reg);

// The record: the coil's line, "coil budget_us=000000300000,at_us=0000000012345678901,awake_"
// (how much of its budget was spent, when, and "asleep" while the machine sleeps), and one
// line per level register, "GP_LVL2 0x04B8 0x00000030".
inline constexpr size_t kRecordLineLength = 26;
inline constexpr size_t kRecordSize = 512;

// A raise of the coil from rest is allowed while its budget is at most this much: the
// program times its rest on its own clock, a round trip or two away from ours. Spent once
// and earned back only at rest, never saved on each pulse.
inline constexpr int64_t kBurstUs = 20000;

class Session {
 public:
  enum Outcome { kAnswer, kClose };

  Session(const SessionIo& io, const Board& board);

  // Lowers every kick bit the last instance recorded as held, whatever it reads now, takes
  // over the coil's budget, and records what is left. The text is that record, as read at
  // the start.
  void LowerRecorded(const char* text, size_t length, int64_t now_us);

  // A new client: no allow list, not started, no configuration address.
  void Connect();

  // One packet as received, of any length. kAnswer fills *reply; kClose means a malformed
  // request: the caller closes the connection after LowerAll.
  Outcome Handle(const void* packet, size_t length, int64_t now_us, Reply* reply);

  // Lowers every kick bit once the coil has used up its budget. Returns when that falls
  // due, or -1 when nothing is held.
  int64_t Tick(int64_t now_us);

  // Lowers everything held, saying why ("after the program went away").
  void LowerAll(const char* why, int64_t now_us);

  // The machine goes to sleep: everything held is lowered and no raise is allowed until
  // it has woken. Both are recorded, so that an instance started meanwhile keeps to it.
  void Sleep(int64_t now_us);
  void Wake(int64_t now_us);
  bool Asleep() const { return asleep_; }

  bool Holds() const;
  bool Started() const { return started_; }
  // How much of the coil's budget is spent, in microseconds of on-time not yet rested.
  int64_t Budget(int64_t now_us);
  // The GPIO window the rules allow reads of; empty when there is none.
  chipset::PortWindow Window() const { return window_; }

 private:
  struct Level {
    uint16_t port;
    const char* name;
    uint32_t kick;      // the bits a write may change
    uint32_t held;      // kick bits raised and not lowered since
    uint32_t answered;  // what this client last knew the register to hold
    bool known;         // whether it knows anything yet
  };
  struct Range {
    uint32_t first, last;
  };

  Level* LevelAt(uint16_t port);
  bool Granted(uint8_t op, uint16_t port, uint32_t value, uint8_t size) const;
  bool Allowed(uint8_t op, uint16_t port, uint32_t value, uint8_t size) const;
  bool WriteLevel(Level& level, uint32_t value, int64_t now_us);
  void Lower(Level& level, uint32_t bits, const char* why, int64_t now_us);
  void LowerAt(uint16_t port, const char* name, uint32_t bits, const char* why);
  bool RecordLine(const char* p, const char* eol, unsigned* group, uint32_t* port,
                  uint32_t* bits) const;
  void Advance(int64_t now_us);
  bool Record();

  SessionIo io_;
  int64_t on_time_us_;
  chipset::PortWindow window_;
  Level levels_[kLevelGroups] = {};
  unsigned level_count_ = 0;
  KickMask kick_{};
  // The coil: on while any kick bit is held. Its budget fills while it is on and drains
  // at the same rate while it is off, never below zero.
  int64_t budget_us_ = 0;
  int64_t budget_at_us_ = 0;
  bool asleep_ = false;
  // The client's.
  Range allow_[kMaxAllowRanges] = {};
  unsigned allow_count_ = 0;
  bool limited_ = false;  // the program's allow list applies
  bool started_ = false;
  bool addressed_ = false;  // a configuration address was written
  uint32_t config_offset_ = 0;
};

}  // namespace portd
