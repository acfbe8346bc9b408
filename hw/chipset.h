// Register map of the controller hub, by the datasheet's names: what the program reads and
// writes, and so what the real-port library and the port service let it reach. Constants
// and tables only, so that the service uses it without a link dependency or the C++ library.
#pragma once

#include <cstdint>

namespace chipset {

// Every register the program touches is one 32-bit word.
inline constexpr uint32_t kRegisterSize = 4;
inline constexpr unsigned kRegisterBits = 32;

// PCI configuration mechanism #1: CONFIG_ADDRESS, then CONFIG_DATA up to the pair's end.
inline constexpr uint16_t CONFIG_ADDRESS = 0xCF8;
inline constexpr uint16_t CONFIG_DATA = 0xCFC;
inline constexpr uint32_t kConfigPairLength = 8;
inline constexpr uint32_t kConfigDataLength = 4;

// The fields of the CONFIG_ADDRESS word.
struct ConfigField {
  uint32_t mask;
  int shift;
};
inline constexpr uint32_t kConfigEnable = 0x80000000;
inline constexpr ConfigField kConfigBus = {0xFF, 16};
inline constexpr ConfigField kConfigDevice = {0x1F, 11};
inline constexpr ConfigField kConfigFunction = {0x07, 8};
inline constexpr uint32_t kConfigRegisterField = 0xFF;  // the register offset, OR-ed in as it is
inline constexpr uint32_t kConfigRegisterMask = 0xFC;   // the offset of a whole 32-bit register

// The CONFIG_ADDRESS word of a bus, device and function, register field 0.
constexpr uint32_t ConfigAddress(int bus, int device, int function) {
  const auto place = [](int value, ConfigField field) {
    return (static_cast<uint32_t>(value) & field.mask) << field.shift;
  };
  return kConfigEnable | place(bus, kConfigBus) | place(device, kConfigDevice) |
         place(function, kConfigFunction);
}

// The LPC bridge and the three registers of it that are read.
inline constexpr int kLpcBus = 0;
inline constexpr int kLpcDevice = 31;
inline constexpr int kLpcFunction = 0;
inline constexpr uint32_t kLpcBridgeAddress = ConfigAddress(kLpcBus, kLpcDevice, kLpcFunction);
inline constexpr int VID = 0x00;  // the vendor in the low half, the device (DID) in the high
inline constexpr int GPIOBASE = 0x48;
inline constexpr int GC = 0x4C;  // GPIO control
inline constexpr int kLpcRegisters[] = {VID, GPIOBASE, GC};
inline constexpr uint32_t kVendorMask = 0xFFFF;
inline constexpr uint32_t kIntelVendorId = 0x8086;
inline constexpr uint32_t GPIO_EN = 0x10;  // in GC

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

// GPIOBASE under one of two masks, as the chip family has it: a base aligned to a 64-byte
// window or to a 128-byte one. The bank below spans 128 bytes either way.
inline constexpr uint32_t kWindow64Mask = 0xFFC0;
inline constexpr uint32_t kWindow128Mask = 0xFF80;
inline constexpr uint32_t kWindowLength = 0x80;
inline constexpr unsigned kGroupCount = sizeof kGpioGroups / sizeof kGpioGroups[0];

// What a chip family changes about its GPIO block, as data the caller picks (gpio-ich keeps
// such a record per chipset); the code that uses a row names no chip.
struct ChipFamily {
  const char* name;
  // A model name that holds this text, in any letter case, is of the family; none: the
  // family of every model that no other row claims.
  const char* model_marker;
  uint32_t base_mask;      // GPIOBASE under this mask is the base
  uint32_t window_length;  // the bank's ports from the base
  bool checks_gpio_en;     // a block whose GPIO_EN is clear has no base
  bool shows_base;        // the status line gets the base, or why there is none; else it is cleared
  unsigned level_groups;  // rows of kGpioGroups, so level registers
};
inline constexpr ChipFamily kWindow64Family = {
    "64-byte window", "KR40", kWindow64Mask, kWindowLength, true, true, kGroupCount};
inline constexpr ChipFamily kWindow128Family = {
    "128-byte window", nullptr, kWindow128Mask, kWindowLength, false, false, kGroupCount};
// The rows with a marker first; the last row has none.
inline constexpr const ChipFamily* kChipFamilies[] = {&kWindow64Family, &kWindow128Family};

// Over every family: the bits that any of them keeps of GPIOBASE, those that all of them
// keep, and the longest window.
constexpr uint32_t FinestBaseMask() {
  uint32_t mask = 0;
  for (const ChipFamily* f : kChipFamilies) mask |= f->base_mask;
  return mask;
}
constexpr uint32_t CoarsestBaseMask() {
  uint32_t mask = 0xFFFFFFFF;
  for (const ChipFamily* f : kChipFamilies) mask &= f->base_mask;
  return mask;
}
constexpr uint32_t LongestWindow() {
  uint32_t length = 0;
  for (const ChipFamily* f : kChipFamilies)
    length = f->window_length > length ? f->window_length : length;
  return length;
}
constexpr unsigned MostLevelGroups() {
  unsigned groups = 0;
  for (const ChipFamily* f : kChipFamilies)
    groups = f->level_groups > groups ? f->level_groups : groups;
  return groups;
}
static_assert(kChipFamilies[sizeof kChipFamilies / sizeof kChipFamilies[0] - 1]->model_marker ==
              nullptr);
static_assert(MostLevelGroups() <= kGroupCount);
// The window rule below was written for exactly these two.
static_assert(FinestBaseMask() == kWindow64Mask && CoarsestBaseMask() == kWindow128Mask &&
              LongestWindow() == kWindowLength);

constexpr bool IsIntelBridge(uint32_t vendor_device) {
  return (vendor_device & kVendorMask) == kIntelVendorId;
}

// The one GPIO window that a GPIOBASE value decodes under any family, [first, end), cut at
// the end of port space; empty when there is no base. A chip whose GPIOBASE keeps bit 6
// decodes its bank at the 64-byte boundary, and with the bit clear both masks give the same
// base, so the window starts under the finest mask. A base below 0x80 would land on the
// legacy devices (timer, keyboard, CMOS) and counts as none.
struct PortWindow {
  uint32_t first = 0;
  uint32_t end = 0;
  constexpr bool Empty() const { return first >= end; }
};
inline constexpr uint32_t kPortSpaceEnd = 0x10000;
constexpr PortWindow GpioWindow(uint32_t gpio_base_reg) {
  if ((gpio_base_reg & CoarsestBaseMask()) == 0) return {};
  const uint32_t first = gpio_base_reg & FinestBaseMask();
  const uint32_t end = first + LongestWindow();
  return {first, end < kPortSpaceEnd ? end : kPortSpaceEnd};
}

// The level registers, the only GPIO registers the program writes, with their names.
struct NamedRegister {
  uint16_t offset;
  const char* name;
};
inline constexpr NamedRegister kLevelRegisters[] = {
    {GP_LVL, "GP_LVL"}, {GP_LVL2, "GP_LVL2"}, {GP_LVL3, "GP_LVL3"}};

}  // namespace chipset
