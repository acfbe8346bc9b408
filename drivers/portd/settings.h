// The service's settings file, /etc/tillkick/portd.conf: "key=value" lines, '#' starts a
// comment, a line that does not read changes nothing, the last valid line wins.
//   max_on_ms=N          the longest the drawer's coil may stay powered, 50 to 5000
//   kick_pins=A,B,...    the pins whose level the program may change, 0 to 67; none
//                        when the file names none (tillkick-real-board enable writes them)
//   client_idle_ms=N     how long a client may hold the ports without a request, 1000 to
//                        600000
// No system calls and no C++ library, like the rest of the service.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "hw/chipset.h"

namespace portd {

inline constexpr int kDefaultOnTimeMs = 1000;
inline constexpr int kMinOnTimeMs = 50;
inline constexpr int kMaxOnTimeMs = 5000;
// The program's own poll asks every 200 ms.
inline constexpr int kDefaultClientIdleMs = 10000;
inline constexpr int kMinClientIdleMs = 1000;
inline constexpr int kMaxClientIdleMs = 600000;
// One level register per pin group of the register map (GP_LVL, GP_LVL2, GP_LVL3), as many
// as the chip family with the most has.
inline constexpr unsigned kLevelGroups = chipset::MostLevelGroups();
static_assert(kLevelGroups == sizeof chipset::kLevelRegisters / sizeof chipset::kLevelRegisters[0]);
// The largest settings file read; a larger one is not a settings file.
inline constexpr size_t kMaxSettingsSize = 16384;

// One bit mask per level register, in the order of chipset::kGpioGroups.
struct KickMask {
  uint32_t bits[kLevelGroups];
  bool Empty() const {
    for (uint32_t b : bits) {
      if (b) return false;
    }
    return true;
  }
};

struct Settings {
  int on_time_ms = kDefaultOnTimeMs;
  KickMask kick = {};  // no pin until the settings name the board's
  int client_idle_ms = kDefaultClientIdleMs;
};

// The keys, for what the service says about them.
enum SettingKey : unsigned { kOnTimeKey = 1, kKickPinsKey = 2, kClientIdleKey = 4 };
inline constexpr const char* kOnTimeName = "max_on_ms";
inline constexpr const char* kKickPinsName = "kick_pins";
inline constexpr const char* kClientIdleName = "client_idle_ms";

// Every key in one pass over the text. Returns the keys that a valid line set (SettingKey
// bits); the others keep what *settings held.
unsigned ParseSettings(const char* text, size_t length, Settings* settings);

// One key alone, false and the out value untouched when the text says nothing valid of it.
bool ParseOnTime(const char* text, size_t length, int* on_time_ms);
bool ParseKickPins(const char* text, size_t length, KickMask* mask);

}  // namespace portd
