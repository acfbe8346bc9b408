// Real port transfers, granted port by port with ioperm(2). Never iopl(2): that would
// open all 65,536 ports and the interrupt flag as well.
#include <sys/io.h>

#include "drivers/portd/port_io.h"

namespace portd {

const char* SettingsFile() { return "/etc/tillkick/portd.conf"; }
const char* SysfsRoot() { return "/sys"; }
bool SettingsOwnerTrusted(unsigned uid) { return uid == 0; }
const char* ServiceUser() { return "tillkick-portd"; }
const char* ClientGroup() { return "tillkick"; }

bool PortOption(const char*, const char*) { return false; }
void Checkpoint(const char*) {}
bool PreparePorts() { return true; }

bool OpenPorts(uint16_t first, uint32_t count) { return ioperm(first, count, 1) == 0; }

uint32_t PortIn(uint16_t port, uint8_t size) {
  switch (size) {
    case 1:
      return inb(port);
    case 2:
      return inw(port);
    default:
      return inl(port);
  }
}

void PortOut(uint16_t port, uint32_t value, uint8_t size) {
  switch (size) {
    case 1:
      outb(static_cast<uint8_t>(value), port);
      break;
    case 2:
      outw(static_cast<uint16_t>(value), port);
      break;
    default:
      outl(value, port);
  }
}

}  // namespace portd
