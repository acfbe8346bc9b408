// Everything hw/ works with, in one record as pciutils keeps its pci_access: the bound port
// library, whether it is ready, the GPIO base, and where hw/ says what it must say. hw/
// shows nothing itself; the program decides what a message, an alarm and the status line are.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "hw/winio.h"
#include "os/services.h"

struct PortDriverRecord {
  os::LibraryHandle Library = nullptr;
  // In the order they are resolved.
  InitializeWinIoFn InitializeWinIo = nullptr;
  ShutdownWinIoFn ShutdownWinIo = nullptr;
  GetPortValFn GetPortVal = nullptr;
  SetPortValFn SetPortVal = nullptr;
  os::ProcAddress MapPhysToLin = nullptr;
  os::ProcAddress UnmapPhysicalMemory = nullptr;
  os::ProcAddress GetPhysLong = nullptr;
  os::ProcAddress SetPhysLong = nullptr;
  os::ProcAddress InstallWinIoDriver = nullptr;
  os::ProcAddress RemoveWinIoDriver = nullptr;
};

struct HwAccess {
  PortDriverRecord PortDriver;
  bool DriverReady = false;  // InitializeWinIo succeeded, so the release shuts it down
  uint32_t GpioBase = 0;     // 0: none found, and no GPIO register is touched

  using Say = std::function<void(const std::string& text)>;
  Say message;  // the plain message
  Say alarm;    // the "Alarm" box with the topmost windows normalised around it
  Say status;   // the window's status line
};

// Says `text` through one of the record's callbacks; one the program left unset says nothing.
inline void Tell(const HwAccess::Say& to, const std::string& text) {
  if (to) to(text);
}
