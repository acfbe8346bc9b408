// PCI configuration access through mechanism #1, and the GPIO base found through it.
#pragma once

#include <cstdint>

#include "hw/access.h"

// The configuration address word for a bus, device and function, register field 0.
uint32_t PciConfigAddress(int bus, int device, int function);
uint32_t ReadPciConfig(HwAccess& hw, int bus, int device, int function, int reg);

// What a chip family changes in finding the GPIO base, as data the caller picks (gpio-ich
// keeps such a record per chipset).
struct ChipFamily {
  uint32_t base_mask;   // GPIOBASE under this mask is the base
  bool checks_gpio_en;  // a block whose GPIO_EN is clear has no base
  bool shows_base;      // the status line gets the base, or why there is none; else it is cleared
};

// The LPC bridge's GPIO base, 0 when there is none, found by the family's rules. A foreign
// chipset gets its word as a plain message and the chipset alarm.
uint32_t FindGpioBase(HwAccess& hw, const ChipFamily& family);
