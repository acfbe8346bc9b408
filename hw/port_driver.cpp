#include "hw/port_driver.h"

#include <cstring>
#include <utility>

#include "os/guard.h"

namespace {

// Every transfer is one 32-bit word.
constexpr uint8_t kTransferBytes = sizeof(uint32_t);

template <class Fn>
Fn AsFunction(os::ProcAddress p) {
  Fn fn;
  static_assert(sizeof fn == sizeof p);
  std::memcpy(&fn, &p, sizeof fn);
  return fn;
}

}  // namespace

bool BindPortDriver(HwAccess& hw) {
  PortDriverRecord& driver = hw.PortDriver;
  if (!os::FileExists(kPortLibraryFile) || !os::FileExists(kPortDriverFile)) {
    Tell(hw.message, std::string("Not found ") + kPortLibraryFile + " !");
    return false;
  }
  driver.Library = os::LoadLibraryA(kPortLibraryFile);
  if (!driver.Library) return false;

  auto resolve = [&](const char* name) { return os::GetProcAddress(driver.Library, name); };
  driver.InitializeWinIo = AsFunction<InitializeWinIoFn>(resolve("InitializeWinIo"));
  driver.ShutdownWinIo = AsFunction<ShutdownWinIoFn>(resolve("ShutdownWinIo"));
  driver.GetPortVal = AsFunction<GetPortValFn>(resolve("GetPortVal"));
  driver.SetPortVal = AsFunction<SetPortValFn>(resolve("SetPortVal"));
  driver.MapPhysToLin = resolve("MapPhysToLin");
  driver.UnmapPhysicalMemory = resolve("UnmapPhysicalMemory");
  driver.GetPhysLong = resolve("GetPhysLong");
  driver.SetPhysLong = resolve("SetPhysLong");
  driver.InstallWinIoDriver = resolve("InstallWinIoDriver");
  driver.RemoveWinIoDriver = resolve("RemoveWinIoDriver");

  // The four entry points that are called must be there; calling a missing one would
  // crash the program.
  const char* missing = !driver.InitializeWinIo ? "InitializeWinIo"
                        : !driver.ShutdownWinIo ? "ShutdownWinIo"
                        : !driver.GetPortVal    ? "GetPortVal"
                        : !driver.SetPortVal    ? "SetPortVal"
                                                : nullptr;
  if (missing) {
    Tell(hw.message, std::string("Not found ") + missing + " in " + kPortLibraryFile + " !");
    os::FreeLibrary(driver.Library);
    driver = {};
    return false;
  }
  return true;
}

// After the release the record is empty: a late caller gets a failed read instead of a
// call into a library that is shut down or gone.
uint32_t ReadPort32(HwAccess& hw, uint32_t port) {
  uint32_t value = 0;
  if (hw.PortDriver.GetPortVal) {
    hw.PortDriver.GetPortVal(static_cast<uint16_t>(port), &value, kTransferBytes);
  }
  return value;
}

void WritePort32(HwAccess& hw, uint32_t port, uint32_t value) {
  if (hw.PortDriver.SetPortVal) {
    hw.PortDriver.SetPortVal(static_cast<uint16_t>(port), value, kTransferBytes);
  }
}

void ReleasePortDriver(HwAccess& hw) {
  // Taken out of the record first, so that the library is released once, and nothing
  // reaches it afterwards, even from a tick run inside the box below.
  const PortDriverRecord driver = std::exchange(hw.PortDriver, PortDriverRecord{});
  const bool ready = std::exchange(hw.DriverReady, false);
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
  if (!released) Tell(hw.message, "Delete false!!");
}
