// The service's settings file, /etc/tillkick/portd.conf: "key=value" lines, '#' starts a
// comment, a line that does not read changes nothing, the last valid line wins.
//   max_on_ms=N          the longest a kick line may stay up, 50 to 5000
//   kick_pins=A,B,...    the pins whose level the program may change, 0 to 67
// No system calls and no C++ library, like the rest of the service.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace portd {

inline constexpr int kDefaultOnTimeMs = 1000;
inline constexpr int kMinOnTimeMs = 50;
inline constexpr int kMaxOnTimeMs = 5000;

// The drawer's lines: KR40's kick pins 26 and 28, KR50's 36 and 37.
inline constexpr int kDefaultKickPins[] = {26, 28, 36, 37};
inline constexpr unsigned kLevelGroups = 3;  // GP_LVL, GP_LVL2, GP_LVL3

// One bit mask per level register, in the order of chipset::kGpioGroups.
struct KickMask {
  uint32_t bits[kLevelGroups];
};
KickMask DefaultKickMask();

// False, and the out value untouched, when the text says nothing valid about the key.
bool ParseOnTime(const char* text, size_t length, int* on_time_ms);
bool ParseKickPins(const char* text, size_t length, KickMask* mask);

}  // namespace portd
