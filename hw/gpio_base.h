// The GPIO base port found at start-up; 0 when none was found.
#pragma once

#include <cstdint>

extern uint32_t GpioBase;
