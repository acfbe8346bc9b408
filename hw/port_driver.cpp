#include "hw/port_driver.h"

#include <cstring>
#include <utility>

#include "framework/application.h"
#include "os/guard.h"

PortDriverRecord PortDriver;
bool DriverReady = false;

namespace {

template <class Fn>
Fn AsFunction(os::ProcAddress p) {
  Fn fn;
  static_assert(sizeof fn == sizeof p);
  std::memcpy(&fn, &p, sizeof fn);
  return fn;
}

}  // namespace

bool BindPortDriver() {
  if (!os::FileExists(kPortLibraryFile) || !os::FileExists(kPortDriverFile)) {
    vcl::ShowMessage(std::string("Not found ") + kPortLibraryFile + " !");
    return false;
  }
  PortDriver.Library = os::LoadLibraryA(kPortLibraryFile);
  if (!PortDriver.Library) return false;

  auto resolve = [](const char* name) { return os::GetProcAddress(PortDriver.Library, name); };
  PortDriver.InitializeWinIo = AsFunction<InitializeWinIoFn>(resolve("InitializeWinIo"));
  PortDriver.ShutdownWinIo = AsFunction<ShutdownWinIoFn>(resolve("ShutdownWinIo"));
  PortDriver.GetPortVal = AsFunction<GetPortValFn>(resolve("GetPortVal"));
  PortDriver.SetPortVal = AsFunction<SetPortValFn>(resolve("SetPortVal"));
  PortDriver.MapPhysToLin = resolve("MapPhysToLin");
  PortDriver.UnmapPhysicalMemory = resolve("UnmapPhysicalMemory");
  PortDriver.GetPhysLong = resolve("GetPhysLong");
  PortDriver.SetPhysLong = resolve("SetPhysLong");
  PortDriver.InstallWinIoDriver = resolve("InstallWinIoDriver");
  PortDriver.RemoveWinIoDriver = resolve("RemoveWinIoDriver");

  // The four entry points that are called must be there; calling a missing one would
  // crash the program.
  const char* missing = !PortDriver.InitializeWinIo ? "InitializeWinIo"
                        : !PortDriver.ShutdownWinIo ? "ShutdownWinIo"
                        : !PortDriver.GetPortVal    ? "GetPortVal"
                        : !PortDriver.SetPortVal    ? "SetPortVal"
                                                    : nullptr;
  if (missing) {
    vcl::ShowMessage(std::string("Not found ") + missing + " in " + kPortLibraryFile + " !");
    os::FreeLibrary(PortDriver.Library);
    PortDriver = {};
    return false;
  }
  return true;
}

// After the release the record is empty: a late caller gets a failed read instead of a
// call into a library that is shut down or gone.
uint32_t ReadPort32(uint32_t port) {
  uint32_t value = 0;
  if (PortDriver.GetPortVal) PortDriver.GetPortVal(static_cast<uint16_t>(port), &value, 4);
  return value;
}

void WritePort32(uint32_t port, uint32_t value) {
  if (PortDriver.SetPortVal) PortDriver.SetPortVal(static_cast<uint16_t>(port), value, 4);
}

void ReleasePortDriver() {
  // Taken out of the record first, so that the library is released once, and nothing
  // reaches it afterwards, even from a tick run inside the box below.
  const PortDriverRecord driver = std::exchange(PortDriver, PortDriverRecord{});
  const bool ready = std::exchange(DriverReady, false);
  // A board's library is C code: it fails with a fault of the system's, not a C++
  // exception, so the guard takes those too. A shutdown that raised skips the unload.
  auto release = [&] {
    if (ready) driver.ShutdownWinIo();
    if (driver.Library) os::FreeLibrary(driver.Library);
  };
  bool released = false;
  try {
    released = os::RunGuarded(release);
  } catch (...) {
  }
  if (!released) vcl::ShowMessage("Delete false!!");
}
