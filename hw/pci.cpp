#include "hw/pci.h"

#include "app/IOApp.h"
#include "framework/sysutils.h"
#include "hw/chipset.h"
#include "hw/gpio_base.h"
#include "hw/port_driver.h"

uint32_t GpioBase = 0;

uint32_t PciConfigAddress(int bus, int device, int function) {
  return chipset::kConfigEnable | (static_cast<uint32_t>(bus & 0xFF) << 16) |
         (static_cast<uint32_t>(device & 0x1F) << 11) |
         (static_cast<uint32_t>(function & 0x07) << 8);
}

uint32_t ReadPciConfig(TForm1& form, int bus, int device, int function, int reg) {
  form.WritePort(chipset::kConfigAddressPort,
                 PciConfigAddress(bus, device, function) | static_cast<uint32_t>(reg));
  return form.ReadPort(chipset::kConfigDataPort);
}

uint32_t TForm1::ReadPort(uint32_t port) { return ReadPort32(port); }

void TForm1::WritePort(uint32_t port, uint32_t value) { WritePort32(port, value); }

uint32_t TForm1::FindGpioBase() {
  using namespace chipset;
  const uint32_t id = ReadPciConfig(*this, kLpcBus, kLpcDevice, kLpcFunction, kRegVendorDevice);
  if ((id & 0xFFFF) != kIntelVendorId) {
    vcl::ShowMessage(vcl::IntToHex(id, 4));
    ShowAlarm("Please check the chipset is correct.");
    return 0;
  }
  uint32_t base = ReadPciConfig(*this, kLpcBus, kLpcDevice, kLpcFunction, kRegGpioBase);
  const uint32_t control = ReadPciConfig(*this, kLpcBus, kLpcDevice, kLpcFunction, kRegGpioControl);

  std::string status;
  if (vcl::Pos("KR40", vcl::UpperCase(ModelName)) > 0) {
    base &= kGpioBaseMaskKR40;
    if ((control & kGpioControlEnable) == 0) {
      base = 0;
      status = "GPIO is not enable." + vcl::IntToHex(control, 8);
    } else {
      status = "GPIO BaseAdd: " + vcl::IntToHex(base, 8);
    }
  } else {
    base &= kGpioBaseMaskDefault;
  }
  MainMsg->Caption = status;
  return base;
}
