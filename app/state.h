// Program-wide state, living as long as the process, beside the one function that resets it
// for a new run (app/state.cpp).
#pragma once

#include <cstdint>

#include "hw/access.h"

// The port library (PortDriver), whether it is ready (DriverReady), the GPIO base
// (GpioBase), and where hw/ says what it must say.
extern HwAccess Hardware;

// The verdict countdown: set to 5 by each pulse, lowered by each poll tick that shows a
// verdict.
extern int32_t VerdictTicks;

// Everything above as at process start.
void ResetProgramState();
