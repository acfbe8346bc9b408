// Runs inside the q35 guest: checks the real-port library and the port service through the
// library's entry points, and sets the bridge's GPIO base register with port transfers of
// its own, so that what it checks shares no code with the library or the service.
//   ports_check LIBRARY granted WINDOW  the grant, with WINDOW 0 (none) or the window's base
//   ports_check LIBRARY narrowed        WinIo32.sys in the current directory allows the pair only
//   ports_check LIBRARY denied          the service cannot be had (not in the group)
//   ports_check LIBRARY owner           a second program while this one holds the ports
//   ports_check LIBRARY kill PORT       raises bits 4 and 5 of the level register PORT, dies
//   ports_check LIBRARY stop PORT       raises them and stops itself (SIGSTOP)
//   ports_check LIBRARY hold PORT MS    raises them, keeps them up MS ms, lowers them itself
//   ports_check LIBRARY wait PORT       raises them, says "raised" and waits to be killed
//   ports_check LIBRARY offtime PORT    a raise inside the off time is refused, one after it not
//   ports_check LIBRARY greedy PORT MS SECONDS ALTERNATE
//                                       asks for every raise it can get for SECONDS, each one
//                                       held MS ms; ALTERNATE 1 swaps bits 4 and 5 in one write
//   ports_check LIBRARY stale PORT      raises, then lowers with a value of the other bits that
//                                       is not what the register reads (an input that moved)
//   ports_check LIBRARY retry PORT      as wait, retrying the raise until the coil may rise
//   ports_check setbase VALUE           writes GPIOBASE (bridge register 0x48)
//   ports_check mark VALUE [PID]        writes VALUE to port 0x80 for QEMU's log, then kills
//                                       PID with SIGKILL at once
// Prints "ok NAME" or "FAIL NAME ..." per check; exits 1 when any failed.
#include <dlfcn.h>
#include <signal.h>
#include <spawn.h>
#include <sys/io.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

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

  // The configuration pair serves the program's three bridge registers and nothing else.
  Check(!lib.Set(kAddressPort, 0x8000F844, 4), "another bridge register refused");
  Check(!lib.Set(kAddressPort, 0x80000000, 4), "another device refused");
  Check(!lib.Set(kAddressPort, 0x0000F848, 4), "an address without the enable bit refused");
  Check(!lib.Set(kDataPort, 0, 4), "a write to 0xCFC refused");
  Check(lib.Refuses(kAddressPort, 4), "a read of 0xCF8 refused");
  lib.Set(kAddressPort, kBridgeId, 4);
  const uint32_t again = lib.Read(kDataPort, 4, &ok);
  Check(ok && again == kIch9LpcBridge, "the bridge after the refusals", Hex(again));

  if (window) {
    // A level write may change the drawer's kick bits alone (KR40's pins 26 and 28 here).
    const auto lvl = static_cast<uint16_t>(window + 0x0C);
    const uint32_t level = lib.Read(lvl, 4, &ok);
    Check(ok && lib.Set(lvl, level, 4), "write GP_LVL as it reads");
    Check(lib.Set(lvl, level & ~0x14000000u, 4), "write GP_LVL with the kick bits low");
    Check(!lib.Set(lvl, level ^ 0x1, 4), "write GP_LVL changing pin 0 refused");
    Check(!lib.Set(static_cast<uint16_t>(window), 0, 4), "write GPIO_USE_SEL refused");
    Check(!lib.Set(static_cast<uint16_t>(window + 0x04), 0, 4), "write GP_IO_SEL refused");
    Check(!lib.Set(static_cast<uint16_t>(window + 0x0C), 0, 2), "part of GP_LVL refused");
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
  lib.Shutdown();  // a second one does nothing
  Check(lib.Refuses(kDataPort, 4), "refused after a second shutdown");
}

// A second program of the machine while this one holds the ports.
void Owner(const Library& lib, const char* path) {
  Check(lib.Initialize(), "init");
  char self[] = "/opt/bin/ports_check";
  char second[] = "second";
  char* argv[] = {self, const_cast<char*>(path), second, nullptr};
  pid_t pid = 0;
  int status = 0;
  Check(posix_spawn(&pid, self, nullptr, nullptr, argv, environ) == 0 &&
            waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0,
        "a second program's init fails");
  lib.Shutdown();
  Check(lib.Initialize(), "init again after the shutdown");
  lib.Shutdown();
}

constexpr uint32_t kKickBits = 0x30;  // pins 36 and 37 in GP_LVL2

// The program's read-modify-write of the kick bits; every other bit as it reads.
bool Kick(const Library& lib, uint16_t level, bool up) {
  bool ok = false;
  const uint32_t now = lib.Read(level, 4, &ok);
  return ok && lib.Set(level, up ? now | kKickBits : now & ~kKickBits, 4);
}

void Raise(const Library& lib, uint16_t level) {
  Check(lib.Initialize(), "init");
  Check(Kick(lib, level, false), "lower");
  Check(Kick(lib, level, true), "raise");
  std::fflush(stdout);
}

// The kick lines were up 100 ms: a raise before as long again has passed is refused.
void OffTime(const Library& lib, uint16_t level) {
  constexpr useconds_t kOnUs = 100000;
  Raise(lib, level);
  usleep(kOnUs);
  Check(Kick(lib, level, false), "lower after 100 ms");
  Check(!Kick(lib, level, true), "a raise inside the off time refused");
  usleep(2 * kOnUs);
  Check(Kick(lib, level, true), "a raise after the off time");
  Check(Kick(lib, level, false), "lower");
  lib.Shutdown();
}

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

// Every refused raise asked again at once. The service's budget decides what it gets;
// the host reads the duty from QEMU's log.
void Greedy(const Library& lib, uint16_t level, int on_ms, int seconds, bool alternate) {
  Check(lib.Initialize(), "init");
  const int64_t end = NowUs() + int64_t{seconds} * 1000000;
  int raises = 0, refusals = 0;
  bool ok = false;
  for (int k = 0; NowUs() < end;) {
    const uint32_t bit = alternate && (k % 2) ? 0x20 : 0x10;
    const uint32_t now = lib.Read(level, 4, &ok);
    if (!ok || !lib.Set(level, (now & ~kKickBits) | bit, 4)) {
      ++refusals;
      continue;
    }
    ++raises;
    ++k;
    usleep(static_cast<useconds_t>(on_ms) * 1000);
    if (!alternate) Kick(lib, level, false);
  }
  Kick(lib, level, false);
  std::printf("greedy raises=%d refusals=%d\n", raises, refusals);
  lib.Shutdown();
}

// The lowering of a program whose view of another pin is not what the register reads now:
// carried out whatever.
void Stale(const Library& lib, uint16_t level) {
  Check(lib.Initialize(), "init");
  bool ok = false;
  const uint32_t now = lib.Read(level, 4, &ok);
  Check(ok && lib.Set(level, now | kKickBits, 4), "raise");
  Check(!lib.Set(level, (now & ~kKickBits) ^ 0x1, 4), "the lowering with pin 32 changed");
  lib.Shutdown();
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
  Check(!lib.Initialize(), "init fails");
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
  } else if (argc == 3 && what == "second") {
    Check(!Library(argv[1]).Initialize(), "init fails while another program holds the ports");
  } else if (argc == 3 && what == "owner") {
    Owner(Library(argv[1]), argv[1]);
  } else if (argc == 4 && (what == "kill" || what == "stop" || what == "wait")) {
    Raise(Library(argv[1]), static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 0)));
    if (what == "kill") raise(SIGKILL);
    if (what == "stop") raise(SIGSTOP);
    std::printf("raised\n");
    std::fflush(stdout);
    for (;;) pause();
  } else if (argc == 4 && what == "retry") {
    const Library lib(argv[1]);
    const auto level = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 0));
    Check(lib.Initialize(), "init");
    bool up = false;
    for (int i = 0; i < 300 && !up; ++i) {
      if (i) usleep(10 * 1000);
      up = Kick(lib, level, true);
    }
    Check(up, "raise");
    std::printf("raised\n");
    std::fflush(stdout);
    for (;;) pause();
  } else if (argc == 7 && what == "greedy") {
    Greedy(Library(argv[1]), static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 0)),
           std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]) != 0);
  } else if (argc == 4 && what == "stale") {
    Stale(Library(argv[1]), static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 0)));
  } else if ((argc == 3 || argc == 4) && std::string(argv[1]) == "mark") {
    if (ioperm(0x80, 1, 1) != 0) return 1;
    outb(static_cast<uint8_t>(std::strtoul(argv[2], nullptr, 0)), 0x80);
    if (argc == 4) kill(static_cast<pid_t>(std::atoi(argv[3])), SIGKILL);
    return 0;
  } else if (argc == 4 && what == "offtime") {
    OffTime(Library(argv[1]), static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 0)));
  } else if (argc == 5 && what == "hold") {
    const Library lib(argv[1]);
    const auto level = static_cast<uint16_t>(std::strtoul(argv[3], nullptr, 0));
    Raise(lib, level);
    usleep(static_cast<useconds_t>(std::strtoul(argv[4], nullptr, 0)) * 1000);
    Check(Kick(lib, level, false), "the program's own lowering");
    lib.Shutdown();
  } else {
    std::fprintf(
        stderr,
        "usage: ports_check LIBRARY granted WINDOW|narrowed|denied|owner\n"
        "       ports_check LIBRARY kill|stop|wait|retry|offtime|stale PORT | hold PORT MS\n"
        "       ports_check LIBRARY greedy PORT MS SECONDS ALTERNATE\n"
        "       ports_check setbase VALUE | mark VALUE [PID]\n");
    return 2;
  }
  return failures ? 1 : 0;
}
