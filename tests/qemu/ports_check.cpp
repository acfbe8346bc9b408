// Runs inside the q35 guest: checks the real-port library through its entry points, and
// sets the bridge's GPIO base register with port transfers of its own, so that what it
// checks shares no code with the library.
//   ports_check LIBRARY granted WINDOW  the grant, with WINDOW 0 (none) or the window's base
//   ports_check LIBRARY narrowed        WinIo32.sys in the current directory allows the pair only
//   ports_check LIBRARY denied          started without CAP_SYS_RAWIO
//   ports_check setbase VALUE           writes GPIOBASE (bridge register 0x48)
// Prints "ok NAME" or "FAIL NAME ..." per check; exits 1 when any failed.
#include <dlfcn.h>
#include <sys/io.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

constexpr uint16_t kAddressPort = 0xCF8;
constexpr uint16_t kDataPort = 0xCFC;
constexpr uint32_t kBridgeId = 0x8000F800;        // bus 0, device 31, function 0, register 0
constexpr uint32_t kBridgeGpioBase = 0x8000F848;  // register 0x48
constexpr uint32_t kIch9LpcBridge = 0x29188086;   // what QEMU's q35 machine has at 00:1f.0
constexpr uint32_t kUnassigned = 0xFFFFFFFF;      // an I/O port with nothing behind it
constexpr uint32_t kUntouched = 0xDEADBEEF;

int failures = 0;

void Check(bool ok, const char* name, const std::string& detail = "") {
  std::printf("%s %s%s%s\n", ok ? "ok" : "FAIL", name, detail.empty() ? "" : " ", detail.c_str());
  if (!ok) ++failures;
}

std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

struct Library {
  bool (*Initialize)() = nullptr;
  void (*Shutdown)() = nullptr;
  bool (*Get)(uint16_t, uint32_t*, uint8_t) = nullptr;
  bool (*Set)(uint16_t, uint32_t, uint8_t) = nullptr;

  explicit Library(const char* path) {
    void* lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
      std::printf("FAIL load %s\n", dlerror());
      std::exit(1);
    }
    Bind(lib, "InitializeWinIo", Initialize);
    Bind(lib, "ShutdownWinIo", Shutdown);
    Bind(lib, "GetPortVal", Get);
    Bind(lib, "SetPortVal", Set);
  }

  template <class Fn>
  static void Bind(void* lib, const char* name, Fn& fn) {
    void* p = dlsym(lib, name);
    if (!p) {
      std::printf("FAIL resolve %s\n", name);
      std::exit(1);
    }
    std::memcpy(&fn, &p, sizeof fn);
  }

  // A read refused: false, and nothing stored.
  bool Refuses(uint16_t port, uint8_t size) const {
    uint32_t v = kUntouched;
    return !Get(port, &v, size) && v == kUntouched;
  }

  uint32_t Read(uint16_t port, uint8_t size, bool* ok) const {
    uint32_t v = 0;
    *ok = Get(port, &v, size);
    return v;
  }
};

void Granted(const Library& lib, uint32_t window) {
  Check(lib.Initialize(), "init");
  bool ok = false;
  Check(lib.Set(kAddressPort, kBridgeId, 4), "write 0xCF8");
  const uint32_t id = lib.Read(kDataPort, 4, &ok);
  Check(ok && id == kIch9LpcBridge, "bridge id", Hex(id));
  lib.Set(kAddressPort, kBridgeId, 4);
  const uint32_t vendor = lib.Read(kDataPort, 2, &ok);
  Check(ok && vendor == 0x8086, "2-byte read", Hex(vendor));
  lib.Set(kAddressPort, kBridgeId, 4);
  const uint32_t low = lib.Read(kDataPort, 1, &ok);
  Check(ok && low == 0x86, "1-byte read", Hex(low));
  Check(lib.Refuses(kDataPort, 3), "size 3 refused");

  // Just outside the pair, and a transfer that would run past its end.
  Check(lib.Refuses(0xCF4, 4), "0xCF4 refused");
  Check(lib.Refuses(0xD00, 4), "0xD00 refused");
  Check(lib.Refuses(0xCFE, 4), "0xCFE..0xD01 refused");
  Check(lib.Refuses(0x70, 1), "0x70 refused");
  Check(!lib.Set(0x80, 0, 1), "write to 0x80 refused");

  if (window) {
    const uint32_t first = lib.Read(static_cast<uint16_t>(window), 4, &ok);
    Check(ok && first == kUnassigned, "window start reads all ones", Hex(first));
    const uint32_t last = lib.Read(static_cast<uint16_t>(window + 0x7C), 4, &ok);
    Check(ok && last == kUnassigned, "window end reads all ones", Hex(last));
    Check(lib.Refuses(static_cast<uint16_t>(window - 4), 4), "below the window refused");
    Check(lib.Refuses(static_cast<uint16_t>(window + 0x80), 4), "past the window refused");
  } else {
    Check(lib.Refuses(0x480, 4), "no window: 0x480 refused");
    Check(lib.Refuses(0x580, 4), "no window: 0x580 refused");
  }

  // The grant belongs to the thread that asked; another thread would fault on the port.
  bool other_refused = false;
  std::thread([&] { other_refused = lib.Refuses(kDataPort, 4); }).join();
  Check(other_refused, "another thread refused");

  lib.Shutdown();
  Check(lib.Refuses(kDataPort, 4), "refused after shutdown");
  Check(!lib.Set(kAddressPort, kBridgeId, 4), "write refused after shutdown");
}

void Narrowed(const Library& lib) {
  Check(lib.Initialize(), "init");
  bool ok = false;
  lib.Set(kAddressPort, kBridgeId, 4);
  const uint32_t id = lib.Read(kDataPort, 4, &ok);
  Check(ok && id == kIch9LpcBridge, "bridge id", Hex(id));
  Check(lib.Refuses(0x480, 4), "window left out by the file");
  lib.Shutdown();
}

void Denied(const Library& lib) {
  Check(!lib.Initialize(), "init fails without CAP_SYS_RAWIO");
  Check(lib.Refuses(kDataPort, 4), "read refused");
  Check(!lib.Set(kAddressPort, kBridgeId, 4), "write refused");
}

void SetBase(uint32_t value) {
  if (ioperm(kAddressPort, 8, 1) != 0) {
    std::perror("FAIL ioperm");
    std::exit(1);
  }
  outl(kBridgeGpioBase, kAddressPort);
  outl(value, kDataPort);
  outl(kBridgeGpioBase, kAddressPort);
  const uint32_t back = inl(kDataPort);
  Check(back == value, "GPIOBASE set", Hex(back));
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 2 ? argv[2] : "";
  if (argc == 3 && std::string(argv[1]) == "setbase") {
    SetBase(static_cast<uint32_t>(std::strtoul(argv[2], nullptr, 0)));
  } else if (argc == 4 && what == "granted") {
    Granted(Library(argv[1]), static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 0)));
  } else if (argc == 3 && what == "narrowed") {
    Narrowed(Library(argv[1]));
  } else if (argc == 3 && what == "denied") {
    Denied(Library(argv[1]));
  } else {
    std::fprintf(stderr,
                 "usage: ports_check LIBRARY granted WINDOW|narrowed|denied\n"
                 "       ports_check setbase VALUE\n");
    return 2;
  }
  return failures ? 1 : 0;
}
