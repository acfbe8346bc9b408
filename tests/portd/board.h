// What the port service's tests share: a board as the tests lay it out.
#pragma once

#include <cstdint>

#include "drivers/portd/settings.h"

namespace portd_test {

inline constexpr uint32_t kIch9 = 0x29188086;
inline constexpr uint16_t kLevel = 0x48C;   // GP_LVL of a bank at 0x480: the KR40 kick lines 26, 28
inline constexpr uint16_t kLevel2 = 0x4B8;  // GP_LVL2: the KR50 kick lines 36, 37
inline constexpr uint32_t kKickBits = 0x30;
inline constexpr int64_t kMs = 1000;
// Both boards' kick pins, 26 and 28 (KR40) and 36 and 37 (KR50), as a test's settings.
inline constexpr portd::KickMask kBothBoards = {{0x14000000, 0x30, 0}};
inline constexpr const char* kBothBoardsLine = "kick_pins=26,28,36,37\n";

}  // namespace portd_test
