// Binding of the port-I/O library and 32-bit port transfers.
#pragma once

#include <cstdint>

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

extern PortDriverRecord PortDriver;
extern bool DriverReady;

// Loads the library from the current directory's pair of files and resolves its entry
// points. Shows its own message when a file or a required entry point is missing.
bool BindPortDriver();
uint32_t ReadPort32(uint32_t port);
void WritePort32(uint32_t port, uint32_t value);
// Shuts the library down (when initialised) and unloads it; "Delete false!!" on failure.
void ReleasePortDriver();
