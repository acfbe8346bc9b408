// Register map of the controller hub as the program uses it.
#pragma once

#include <cstdint>

namespace chipset {

// PCI configuration mechanism #1.
inline constexpr uint16_t kConfigAddressPort = 0xCF8;
inline constexpr uint16_t kConfigDataPort = 0xCFC;
inline constexpr uint32_t kConfigEnable = 0x80000000;

// The LPC bridge and the registers read from it.
inline constexpr int kLpcBus = 0;
inline constexpr int kLpcDevice = 31;
inline constexpr int kLpcFunction = 0;
inline constexpr int kRegVendorDevice = 0x00;
inline constexpr int kRegGpioBase = 0x48;
inline constexpr int kRegGpioControl = 0x4C;
inline constexpr uint32_t kIntelVendorId = 0x8086;

// The KR40 family has a 64-byte GPIO window and reports the block's state; every other
// model a 128-byte window.
inline constexpr uint32_t kGpioBaseMaskKR40 = 0xFFC0;
inline constexpr uint32_t kGpioBaseMaskDefault = 0xFF80;
inline constexpr uint32_t kGpioControlEnable = 0x10;  // GPIO_EN

// GPIO register bank: one use-select, I/O-select and level register per pin group,
// as offsets from the GPIO base.
struct GpioGroup {
  int first_pin;
  int last_pin;
  uint16_t use_select;
  uint16_t io_select;
  uint16_t level;
};
inline constexpr GpioGroup kGpioGroups[] = {
    {0, 31, 0x00, 0x04, 0x0C},
    {32, 63, 0x30, 0x34, 0x38},
    {64, 67, 0x40, 0x44, 0x48},
};

}  // namespace chipset
