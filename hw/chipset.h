// Register map of the controller hub, by the datasheet's names: what the program reads and
// writes, and what the real-port library and its helper let it reach. Plain constants and
// one table, so that it needs no link dependency.
#pragma once

#include <cstdint>

namespace chipset {

// PCI configuration mechanism #1: CONFIG_ADDRESS and CONFIG_DATA.
inline constexpr uint16_t CONFIG_ADDRESS = 0xCF8;
inline constexpr uint16_t CONFIG_DATA = 0xCFC;

// The fields of CONFIG_ADDRESS. The register offset is OR-ed in as it is.
struct ConfigField {
  uint32_t mask;
  int shift;
};
inline constexpr uint32_t kConfigEnable = 0x80000000;
inline constexpr ConfigField kConfigBus = {0xFF, 16};
inline constexpr ConfigField kConfigDevice = {0x1F, 11};
inline constexpr ConfigField kConfigFunction = {0x07, 8};

// The LPC bridge and its registers that are read.
inline constexpr int kLpcBus = 0;
inline constexpr int kLpcDevice = 31;
inline constexpr int kLpcFunction = 0;
inline constexpr int VID = 0x00;  // vendor in the low half, device (DID) in the high half
inline constexpr int GPIOBASE = 0x48;
inline constexpr int GC = 0x4C;            // GPIO control
inline constexpr uint32_t GPIO_EN = 0x10;  // in GC
inline constexpr uint16_t kIntelVendorId = 0x8086;

// GPIOBASE under one of two masks: a base aligned to a 64-byte window (the KR40 family) or
// to a 128-byte one (every other model).
inline constexpr uint32_t kWindow64Mask = 0xFFC0;
inline constexpr uint32_t kWindow128Mask = 0xFF80;

// The GPIO bank, as offsets from the base: use-select, I/O-select and level of three groups.
inline constexpr uint16_t GPIO_USE_SEL = 0x00;
inline constexpr uint16_t GP_IO_SEL = 0x04;
inline constexpr uint16_t GP_LVL = 0x0C;
inline constexpr uint16_t GPIO_USE_SEL2 = 0x30;
inline constexpr uint16_t GP_IO_SEL2 = 0x34;
inline constexpr uint16_t GP_LVL2 = 0x38;
inline constexpr uint16_t GPIO_USE_SEL3 = 0x40;
inline constexpr uint16_t GP_IO_SEL3 = 0x44;
inline constexpr uint16_t GP_LVL3 = 0x48;

// One row per pin group. A pin's bit is its number less the group's first pin.
struct GpioGroup {
  int first_pin;
  int last_pin;
  uint16_t use_sel;
  uint16_t io_sel;
  uint16_t lvl;
};
inline constexpr GpioGroup kGpioGroups[] = {
    {0, 31, GPIO_USE_SEL, GP_IO_SEL, GP_LVL},
    {32, 63, GPIO_USE_SEL2, GP_IO_SEL2, GP_LVL2},
    {64, 67, GPIO_USE_SEL3, GP_IO_SEL3, GP_LVL3},
};

}  // namespace chipset
