// The GPIO register bank at the GPIO base: one bit of a pin in each of its group's registers.
#pragma once

#include <cstdint>

#include "hw/access.h"
#include "hw/chipset.h"

// Which of a group's registers a pin test reads.
using GpioRegister = uint16_t chipset::GpioGroup::*;

// Whether the pin's bit is set in its group's `reg`. Says "GPIO address error" without a
// base and the scope alarm for a pin outside the bank, and is then false.
bool TestPinBit(HwAccess& hw, int32_t pin, GpioRegister reg);
// Sets or clears the pin's level bit by read, write and read back; true when the bit read
// back is the level asked for. Silent, and false, without a base or outside the bank.
bool WritePinLevel(HwAccess& hw, int32_t pin, bool level);
