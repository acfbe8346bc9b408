// Real port transfers on x86 Linux, granted port by port with ioperm(2).
//
// The kernel grants ports to the calling thread, and only to a process with
// CAP_SYS_RAWIO. This library asks for exactly what the program's job needs (the PCI
// configuration pair and the controller hub's GPIO window, within what WinIo32.sys
// allows) and refuses any other port itself, so that no fault in the program can reach a
// port it has no business with. Never iopl(2): that would open all 65,536 ports and the
// interrupt flag as well.
#include <sys/io.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>

#include "drivers/ports/grant.h"

#define PORTS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Read in the directory the program runs in, as the program's own existence test does.
constexpr const char* kGrantFile = "WinIo32.sys";

std::mutex state_mutex;
ports::PortSet granted;  // empty while not initialised
pid_t granted_thread = 0;

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

bool SetPermission(const ports::PortRange& r, bool on) {
  return ::ioperm(r.first, r.end - r.first, on ? 1 : 0) == 0;
}

void RevokeAll() {
  for (const ports::PortRange& r : granted.Ranges()) SetPermission(r, false);
  granted = {};
  granted_thread = 0;
}

uint32_t ReadBridge(uint32_t reg) {
  ::outl(ports::kBridgeAddress | reg, ports::kConfigAddressPort);
  return ::inl(ports::kConfigDataPort);
}

ports::GrantFile ReadGrantFile() {
  std::ostringstream text;
  if (std::ifstream file(kGrantFile); file) text << file.rdbuf();
  return ports::ParseGrantFile(text.str());
}

// Transfers must stay inside the grant, and on the thread that holds it: any other
// thread would fault on the instruction.
bool MayTransfer(uint16_t port, uint8_t size) {
  return granted_thread == ThisThread() && granted.Covers(port, size);
}

bool Init() {
  RevokeAll();
  const ports::PortRange pair{ports::kConfigAddressPort,
                              ports::kConfigAddressPort + ports::kConfigPairLength};
  // Fails without CAP_SYS_RAWIO, under kernel lockdown, or on a kernel built without it.
  if (!SetPermission(pair, true)) return false;
  const uint32_t vendor_device = ReadBridge(ports::kRegVendorDevice);
  const uint32_t gpio_base_reg = ReadBridge(ports::kRegGpioBase);
  SetPermission(pair, false);

  const ports::PortSet grant =
      ports::Narrow(ports::DefaultGrant(vendor_device, gpio_base_reg), ReadGrantFile());
  for (const ports::PortRange& r : grant.Ranges()) {
    if (!SetPermission(r, true)) {
      for (const ports::PortRange& g : grant.Ranges()) SetPermission(g, false);
      return false;
    }
  }
  granted = grant;
  granted_thread = ThisThread();
  return true;
}

bool Read(uint16_t port, uint32_t* value, uint8_t size) {
  if (!value || !MayTransfer(port, size)) return false;
  switch (size) {
    case 1:
      *value = ::inb(port);
      return true;
    case 2:
      *value = ::inw(port);
      return true;
    case 4:
      *value = ::inl(port);
      return true;
    default:
      return false;
  }
}

bool Write(uint16_t port, uint32_t value, uint8_t size) {
  if (!MayTransfer(port, size)) return false;
  switch (size) {
    case 1:
      ::outb(static_cast<uint8_t>(value), port);
      return true;
    case 2:
      ::outw(static_cast<uint16_t>(value), port);
      return true;
    case 4:
      ::outl(value, port);
      return true;
    default:
      return false;
  }
}

}  // namespace

// The library's operations, under the names the program binds.

PORTS_EXPORT bool InitializeWinIo(void) {
  std::lock_guard lock(state_mutex);
  return Init();
}

PORTS_EXPORT void ShutdownWinIo(void) {
  std::lock_guard lock(state_mutex);
  RevokeAll();
}

PORTS_EXPORT bool GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
  std::lock_guard lock(state_mutex);
  return Read(port, value, size);
}

PORTS_EXPORT bool SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
  std::lock_guard lock(state_mutex);
  return Write(port, value, size);
}

// Physical memory and driver installation are not offered.
PORTS_EXPORT void* MapPhysToLin(void*, uint32_t, void**) { return nullptr; }
PORTS_EXPORT bool UnmapPhysicalMemory(void*, void*) { return false; }
PORTS_EXPORT bool GetPhysLong(void*, uint32_t*) { return false; }
PORTS_EXPORT bool SetPhysLong(void*, uint32_t) { return false; }
PORTS_EXPORT bool InstallWinIoDriver(const char*, bool) { return false; }
PORTS_EXPORT bool RemoveWinIoDriver(void) { return false; }
