// TForm1's hardware members: each hands on to hw/ with the program's access record. The
// window picks the chip family that hw/ finds the GPIO base by.
#include "app/IOApp.h"
#include "app/state.h"
#include "framework/sysutils.h"
#include "hw/chipset.h"
#include "hw/gpio_bank.h"
#include "hw/pci.h"
#include "hw/port_driver.h"

namespace {

// The KR40 family: a 64-byte window, the GPIO block's enable bit checked, and the base on
// the status line. Every other model: a 128-byte window, and the status line cleared.
constexpr ChipFamily kKr40Family = {chipset::kWindow64Mask, true, true};
constexpr ChipFamily kOtherModels = {chipset::kWindow128Mask, false, false};

}  // namespace

uint32_t TForm1::ReadPort(uint32_t port) { return ReadPort32(Hardware, port); }

// The KR40 family: the model name, upper-cased, holds "KR40" anywhere.
uint32_t TForm1::FindGpioBase() {
  const bool kr40_family = vcl::Pos("KR40", vcl::UpperCase(ModelName)) > 0;
  return ::FindGpioBase(Hardware, kr40_family ? kKr40Family : kOtherModels);
}

bool TForm1::IsGpioSelected(int32_t pin) {
  return TestPinBit(Hardware, pin, &chipset::GpioGroup::use_sel);
}

bool TForm1::IsGpioInput(int32_t pin) {
  return TestPinBit(Hardware, pin, &chipset::GpioGroup::io_sel);
}

bool TForm1::ReadGpioLevel(int32_t pin) {
  return TestPinBit(Hardware, pin, &chipset::GpioGroup::lvl);
}

bool TForm1::WriteGpioLevel(int32_t pin, bool level) { return WritePinLevel(Hardware, pin, level); }
