// Program-wide state, living as long as the process, beside the one function that resets it
// for a new run. Inline, so that drawer/ reaches it without linking app/.
#pragma once

#include <cstdint>

#include "hw/access.h"

// The port library (PortDriver), whether it is ready (DriverReady), the GPIO base
// (GpioBase), and where hw/ says what it must say.
inline HwAccess Hardware;

// The verdict countdown: set to 5 by each pulse, lowered by each poll tick that shows a
// verdict.
inline int32_t VerdictTicks = 0;

// Everything above as at process start.
inline void ResetProgramState() {
  Hardware = {};
  VerdictTicks = 0;
}
