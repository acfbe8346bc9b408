// Verdict countdown: set to 5 by each pulse, lowered by each poll tick that shows a verdict.
#pragma once

#include <cstdint>

extern int32_t VerdictTicks;

inline constexpr const char* kResultFile = "TillKick.RST";
