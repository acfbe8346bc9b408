#include "app/IOApp.h"
#include "hw/chipset.h"
#include "hw/gpio_base.h"

namespace {

const chipset::GpioGroup* GroupOf(int32_t pin) {
  for (const auto& g : chipset::kGpioGroups) {
    if (pin >= g.first_pin && pin <= g.last_pin) return &g;
  }
  return nullptr;
}

uint32_t BitOf(int32_t pin, const chipset::GpioGroup& g) { return 1u << (pin - g.first_pin); }

}  // namespace

namespace {

// The three tests share one procedure and differ in the register they read.
bool TestPinBit(TForm1& form, int32_t pin, uint16_t chipset::GpioGroup::*reg) {
  if (GpioBase == 0) {
    vcl::ShowMessage("GPIO address error");
    return false;
  }
  const chipset::GpioGroup* g = GroupOf(pin);
  if (!g) {
    ShowAlarm("Please check GPIO scope.");
    return false;
  }
  return (form.ReadPort(GpioBase + g->*reg) & BitOf(pin, *g)) != 0;
}

}  // namespace

bool TForm1::IsGpioSelected(int32_t pin) {
  return TestPinBit(*this, pin, &chipset::GpioGroup::use_select);
}

bool TForm1::IsGpioInput(int32_t pin) {
  return TestPinBit(*this, pin, &chipset::GpioGroup::io_select);
}

bool TForm1::ReadGpioLevel(int32_t pin) {
  return TestPinBit(*this, pin, &chipset::GpioGroup::level);
}

bool TForm1::WriteGpioLevel(int32_t pin, bool level) {
  if (GpioBase == 0) return false;
  const chipset::GpioGroup* g = GroupOf(pin);
  if (!g) return false;
  const uint32_t port = GpioBase + g->level;
  const uint32_t bit = BitOf(pin, *g);
  uint32_t value = ReadPort(port);
  value = level ? (value | bit) : (value & ~bit);
  WritePort(port, value);
  return ((ReadPort(port) & bit) != 0) == level;
}
