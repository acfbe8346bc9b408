// PCI configuration access through mechanism #1, and the GPIO base found through it.
#pragma once

#include <cstdint>

#include "hw/access.h"

// The configuration address word for a bus, device and function, register field 0.
uint32_t PciConfigAddress(int bus, int device, int function);
uint32_t ReadPciConfig(HwAccess& hw, int bus, int device, int function, int reg);

// The LPC bridge's GPIO base, 0 when there is none. The KR40 family takes it under the
// 64-byte window's mask, checks that the block is enabled and puts the base on the status
// line; every other model takes the 128-byte window and clears the status line. A foreign
// chipset gets its word as a plain message and the chipset alarm.
uint32_t FindGpioBase(HwAccess& hw, bool kr40_family);
