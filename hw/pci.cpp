/*
 * Reads PCI configuration words by writing the address word to CONFIG_ADDRESS and reading
 * CONFIG_DATA. With them it finds the LPC bridge's GPIO base under a chip family picked from the
 * model name. The vendor check comes first. The family then sets the mask, decides whether a clear
 * GPIO_EN means no base, and decides what the status line says.
 */
#include "hw/pci.h"

#include <cstdio>
#include <iterator>
#include <string>

#include "hw/chipset.h"
#include "hw/port_driver.h"

namespace {

// Digits shown for the vendor word (at least) and for a whole register.
constexpr int kVendorDigits = 4;
constexpr int kWordDigits = 8;

// Upper-case hexadecimal, zero-filled to at least `digits`.
std::string Hex(uint32_t value, int digits) {
  char text[sizeof value * 2 + 1];
  // The width is only a minimum: a vendor word with a nonzero device half, such as 0x12341022,
  // prints all eight digits.
  std::snprintf(text, sizeof text, "%0*X", digits, static_cast<unsigned>(value));
  return text;
}

}  // namespace

uint32_t PciConfigAddress(int bus, int device, int function) {
  return chipset::ConfigAddress(bus, device, function);
}

uint32_t ReadPciConfig(HwAccess& hw, int bus, int device, int function, int reg) {
  WritePort32(hw, chipset::CONFIG_ADDRESS,
              PciConfigAddress(bus, device, function) | static_cast<uint32_t>(reg));
  return ReadPort32(hw, chipset::CONFIG_DATA);
}

const chipset::ChipFamily& FamilyForModel(const std::string& model_name) {
  std::string upper = model_name;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  for (const chipset::ChipFamily* family : chipset::kChipFamilies) {
    // A row without a marker matches any name, and the last row has none, so this loop returns for
    // every name.
    if (!family->model_marker || upper.find(family->model_marker) != std::string::npos) {
      return *family;
    }
  }
  return *std::end(chipset::kChipFamilies)[-1];
}

uint32_t FindGpioBase(HwAccess& hw, const chipset::ChipFamily& family) {
  using namespace chipset;
  const uint32_t id = ReadPciConfig(hw, kLpcBus, kLpcDevice, kLpcFunction, VID);
  if ((id & kVendorMask) != kIntelVendorId) {
    Tell(hw.message, Hex(id, kVendorDigits));
    Tell(hw.alarm, "Please check the chipset is correct.");
    return 0;
  }
  uint32_t base = ReadPciConfig(hw, kLpcBus, kLpcDevice, kLpcFunction, GPIOBASE);
  const uint32_t control = ReadPciConfig(hw, kLpcBus, kLpcDevice, kLpcFunction, GC);

  // With GPIOBASE 0x0541, the 64-byte family keeps 0x0540 and the 128-byte family keeps 0x0500.
  base &= family.base_mask;
  std::string status;
  if (family.checks_gpio_en && (control & GPIO_EN) == 0) {
    base = 0;
    if (family.shows_base) status = "GPIO is not enable." + Hex(control, kWordDigits);
  } else if (family.shows_base) {
    status = "GPIO BaseAdd: " + Hex(base, kWordDigits);
  }
  // An empty status is still sent, which clears the line for a family that does not show its base.
  Tell(hw.status, status);
  return base;
}
