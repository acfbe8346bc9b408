/*
 * Finds a pin's row in chipset::kGpioGroups and its bit, then reads or writes that row's registers
 * at hw.GpioBase by 32-bit port transfers. A zero base or a pin outside every row gives false, and
 * only TestPinBit says why.
 */
#include "hw/gpio_bank.h"

#include "hw/port_driver.h"

namespace {

const chipset::GpioGroup* GroupOf(int32_t pin) {
  for (const auto& g : chipset::kGpioGroups) {
    if (pin >= g.first_pin && pin <= g.last_pin) return &g;
  }
  return nullptr;
}

// Pin 35 lies in the 32..63 row, so its mask is 1u << (35 - 32) = 0x8.
uint32_t BitOf(int32_t pin, const chipset::GpioGroup& g) { return 1u << (pin - g.first_pin); }

}  // namespace

bool TestPinBit(HwAccess& hw, int32_t pin, GpioRegister reg) {
  if (hw.GpioBase == 0) {
    Tell(hw.message, "GPIO address error");
    return false;
  }
  const chipset::GpioGroup* g = GroupOf(pin);
  if (!g) {
    Tell(hw.alarm, "Please check GPIO scope.");
    return false;
  }
  // reg is a member pointer, so g->*reg is this row's offset, such as io_sel.
  return (ReadPort32(hw, hw.GpioBase + g->*reg) & BitOf(pin, *g)) != 0;
}

bool WritePinLevel(HwAccess& hw, int32_t pin, bool level) {
  if (hw.GpioBase == 0) return false;
  const chipset::GpioGroup* g = GroupOf(pin);
  if (!g) return false;
  const uint32_t port = hw.GpioBase + g->lvl;
  const uint32_t bit = BitOf(pin, *g);
  uint32_t value = ReadPort32(hw, port);
  value = level ? (value | bit) : (value & ~bit);
  WritePort32(hw, port, value);
  // The port is read again after the write, so a bit that did not take the level gives false.
  return ((ReadPort32(hw, port) & bit) != 0) == level;
}
