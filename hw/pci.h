// PCI configuration access through mechanism #1, and the GPIO base found through it.
#pragma once

#include <cstdint>
#include <string>

#include "hw/access.h"
#include "hw/chipset.h"

// The configuration address word for a bus, device and function, register field 0.
uint32_t PciConfigAddress(int bus, int device, int function);
uint32_t ReadPciConfig(HwAccess& hw, int bus, int device, int function, int reg);

// The family of a model name: the first row of chipset::kChipFamilies whose marker the
// name, upper-cased, holds anywhere; the last row when none does.
const chipset::ChipFamily& FamilyForModel(const std::string& model_name);

// The LPC bridge's GPIO base, 0 when there is none, found by the family's rules. A foreign
// chipset gets its word as a plain message and the chipset alarm.
uint32_t FindGpioBase(HwAccess& hw, const chipset::ChipFamily& family);
