// What the real-port library may let the program reach: the PCI configuration pair, the
// controller hub's GPIO window, and what the library's WinIo32.sys narrows that to.
//
// Plain data and arithmetic, no port access, so that it is tested on any machine;
// ioperm_ports.cpp asks the kernel for exactly these ports.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ports {

// The library and its helper are built apart from the program and keep their own copy of
// the registers they use, as the simulated board does. Every offset and mask of the two
// lives here.

// PCI configuration mechanism #1: address at 0xCF8, data at 0xCFC..0xCFF.
inline constexpr uint16_t kConfigAddressPort = 0xCF8;
inline constexpr uint16_t kConfigDataPort = 0xCFC;
inline constexpr uint32_t kConfigPairLength = 8;
inline constexpr uint32_t kConfigDataLength = 4;
inline constexpr uint32_t kConfigEnable = 0x80000000;
inline constexpr uint32_t kConfigRegisterMask = 0xFC;        // the address word's register field
inline constexpr uint32_t kConfigFunctionMask = 0xFFFFFF00;  // all but the register field
// The LPC bridge, bus 0 / device 31 / function 0, and its registers the program reads.
inline constexpr uint32_t kBridgeAddress = kConfigEnable | (31u << 11) | (0u << 8);
inline constexpr uint32_t kRegVendorDevice = 0x00;
inline constexpr uint32_t kRegGpioBase = 0x48;     // GPIOBASE
inline constexpr uint32_t kRegGpioControl = 0x4C;  // GC
inline constexpr uint32_t kBridgeRegisters[] = {kRegVendorDevice, kRegGpioBase, kRegGpioControl};
inline constexpr uint32_t kVendorMask = 0xFFFF;
inline constexpr uint32_t kIntelVendorId = 0x8086;
// The program takes the base under one of two masks: a 128-byte aligned window, or a
// 64-byte aligned one for the KR40 family. Both windows are 128 bytes long.
inline constexpr uint32_t kWindow128Mask = 0xFF80;
inline constexpr uint32_t kWindow64Mask = 0xFFC0;
inline constexpr uint32_t kWindowLength = 0x80;
inline constexpr uint32_t kPortCount = 0x10000;

// The GPIO register bank, as offsets from the base.
inline constexpr uint32_t kGpioUseSel = 0x00;   // GPIO_USE_SEL
inline constexpr uint32_t kGpIoSel = 0x04;      // GP_IO_SEL
inline constexpr uint32_t kGpLvl = 0x0C;        // GP_LVL
inline constexpr uint32_t kGpioUseSel2 = 0x30;  // GPIO_USE_SEL2
inline constexpr uint32_t kGpIoSel2 = 0x34;     // GP_IO_SEL2
inline constexpr uint32_t kGpLvl2 = 0x38;       // GP_LVL2
inline constexpr uint32_t kGpioUseSel3 = 0x40;  // GPIO_USE_SEL3
inline constexpr uint32_t kGpIoSel3 = 0x44;     // GP_IO_SEL3
inline constexpr uint32_t kGpLvl3 = 0x48;       // GP_LVL3
inline constexpr uint32_t kGpioRegisterSize = 4;

// The level registers: the only GPIO registers the program writes.
struct LevelRegister {
  uint32_t offset;
  const char* name;
};
inline constexpr LevelRegister kLevelRegisters[] = {
    {kGpLvl, "GP_LVL"}, {kGpLvl2, "GP_LVL2"}, {kGpLvl3, "GP_LVL3"}};

// Half-open range of port numbers, [first, end).
struct PortRange {
  uint32_t first = 0;
  uint32_t end = 0;
  bool operator==(const PortRange&) const = default;
};

// A set of ports kept as sorted, disjoint, non-adjacent ranges.
class PortSet {
 public:
  PortSet() = default;
  PortSet(std::initializer_list<PortRange> ranges);

  void Add(PortRange range);  // empty or out-of-space parts are dropped
  PortSet Intersect(const PortSet& other) const;
  // True when every port of [port, port + length) is in the set.
  bool Covers(uint32_t port, uint32_t length) const;
  bool Empty() const { return ranges_.empty(); }
  const std::vector<PortRange>& Ranges() const { return ranges_; }
  bool operator==(const PortSet&) const = default;

 private:
  std::vector<PortRange> ranges_;
};

// The GPIO window for a value of the bridge's GPIOBASE register: from the base under the
// 128-byte mask to 128 bytes past the base under the 64-byte mask, cut at the end of
// port space. None when that base is 0. Inline: the port helper uses it without the C++
// library.
constexpr std::optional<PortRange> GpioWindow(uint32_t gpio_base_reg) {
  const uint32_t first = gpio_base_reg & kWindow128Mask;
  if (first == 0) return std::nullopt;
  const uint32_t end = (gpio_base_reg & kWindow64Mask) + kWindowLength;
  return PortRange{first, end < kPortCount ? end : kPortCount};
}

constexpr bool IsIntelBridge(uint32_t vendor_device) {
  return (vendor_device & kVendorMask) == kIntelVendorId;
}

// What the program may reach by default on a bridge with this vendor/device word and
// GPIOBASE value: the configuration pair, and the GPIO window on an Intel bridge.
PortSet DefaultGrant(uint32_t vendor_device, uint32_t gpio_base_reg);

// What the library's WinIo32.sys says. It can only narrow the default grant.
struct GrantFile {
  std::optional<PortSet> allow;  // none: no limit
};

// Parses the INI text of this library's WinIo32.sys (section [ports], key allow: a list of
// ports and first-last ranges, decimal or 0x hexadecimal). An item that does not parse
// allows nothing, so a typing error narrows and never widens. This is not the simulated
// board's format; the two files only share a name.
GrantFile ParseGrantFile(const std::string& text);

// The default grant within what the file allows.
PortSet Narrow(const PortSet& grant, const GrantFile& file);

}  // namespace ports
