// The machine's ports, granted port by port with ioperm(2). Never iopl(2): that would open
// all 65,536 ports and the interrupt flag as well.
#include <sys/io.h>

#include "drivers/portd/port_io.h"
#include "drivers/portd/setup.h"

namespace portd {
namespace {

bool NoOption(Paths*, const char*, const char*) { return false; }
bool Prepare(const Paths&) { return true; }

bool Open(uint16_t first, uint32_t count) { return ioperm(first, count, 1) == 0; }

uint32_t In(uint16_t port, uint8_t size) {
  switch (size) {
    case 1:
      return inb(port);
    case 2:
      return inw(port);
    default:
      return inl(port);
  }
}

void Out(uint16_t port, uint32_t value, uint8_t size) {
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

void Passed(const char*) {}

}  // namespace

PortIo Ports() {
  return {{"/etc/tillkick/portd.conf", "/sys", "/run/tillkick-portd", "tillkick-portd", "tillkick",
           false},
          NoOption,
          Prepare,
          RefuseKernelDriver,  // setup.cpp
          Open,
          In,
          Out,
          Passed};
}

}  // namespace portd
