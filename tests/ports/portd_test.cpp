// The port helper: its rules and its watchdog in virtual time, then the helper itself,
// built on an in-memory port space, with the real-port library as its client: the
// watchdog against SIGKILL and SIGSTOP, one owner per machine, requests it cannot read,
// and what it trusts. No port of the test machine is touched.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/ports/portd_mem_space.h"
#include "drivers/ports/portd_protocol.h"
#include "drivers/ports/portd_session.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using portd::Reply;
using portd::Request;
using portd::Session;

constexpr uint32_t kIch9 = 0x29188086;
constexpr uint16_t kLevel2 = 0x4B8;  // GP_LVL2 of a bank at 0x480: the KR50 kick lines 36, 37
constexpr uint32_t kKickBits = 0x30;

// ---- the session alone, on a port space that records what reaches it

struct Wire {
  std::vector<std::string> transfers;
  std::vector<std::string> said;
  uint32_t level = 0;  // what every level register reads

  static uint32_t In(void* w, uint16_t port, uint8_t size) {
    auto* self = static_cast<Wire*>(w);
    self->Add("IN", port, 0, size);
    return self->level;
  }
  static void Out(void* w, uint16_t port, uint32_t value, uint8_t size) {
    auto* self = static_cast<Wire*>(w);
    self->Add("OUT", port, value, size);
    self->level = value;
  }
  static void Say(void* w, const char* line) { static_cast<Wire*>(w)->said.push_back(line); }
  void Add(const char* what, uint16_t port, uint32_t value, uint8_t size) {
    char line[64];
    std::snprintf(line, sizeof line, "%s %04X %08X/%u", what, port, value, size);
    transfers.push_back(line);
  }
  portd::PortIo Io() { return {this, In, Out, Say}; }
};

Reply Send(Session& s, uint8_t op, uint16_t port, uint32_t value, uint8_t size, int64_t now = 0) {
  const Request r{op, size, port, value};
  Reply reply{};
  EXPECT_EQ(s.Handle(&r, sizeof r, now, &reply), Session::kAnswer);
  return reply;
}

void Start(Session& s, const std::vector<std::pair<uint16_t, uint32_t>>& allow = {},
           bool limited = false) {
  for (const auto& [first, last] : allow) Send(s, portd::kAllow, first, last, 0);
  EXPECT_EQ(Send(s, portd::kStart, 0, limited ? 1 : 0, 0).ok, 1);
}

TEST(PortRules, OnlyWhatTheProgramDoes) {
  struct Case {
    uint32_t vendor, base_reg;
    char op;
    uint16_t port;
    uint8_t size;
    uint32_t value;
    bool granted;
  };
  // GPIOBASE 0x4C1: the bank at 0x480 under the 128-byte mask, at 0x4C0 under the 64-byte
  // one; the window 0x480..0x53F covers both.
  const uint32_t b = 0x4C1;
  const Case cases[] = {
      {kIch9, b, 'W', 0xCF8, 4, 0x8000F800, true},  // the three bridge registers
      {kIch9, b, 'W', 0xCF8, 4, 0x8000F848, true},
      {kIch9, b, 'W', 0xCF8, 4, 0x8000F84C, true},
      {kIch9, b, 'W', 0xCF8, 4, 0x0000F848, false},  // without the enable bit
      {kIch9, b, 'W', 0xCF8, 4, 0x8000F844, false},  // another register
      {kIch9, b, 'W', 0xCF8, 4, 0x8000F948, false},  // function 1
      {kIch9, b, 'W', 0xCF8, 4, 0x8001F848, false},  // bus 1
      {kIch9, b, 'W', 0xCF8, 4, 0x8000F849, false},
      {kIch9, b, 'W', 0xCF8, 2, 0xF848, false},
      {kIch9, b, 'R', 0xCF8, 4, 0, false},
      {kIch9, b, 'R', 0xCFC, 4, 0, true},  // data: reads only
      {kIch9, b, 'R', 0xCFC, 2, 0, true},
      {kIch9, b, 'R', 0xCFC, 1, 0, true},
      {kIch9, b, 'W', 0xCFC, 4, 0, false},
      {kIch9, b, 'R', 0x480, 4, 0, true},  // anywhere in the window
      {kIch9, b, 'R', 0x53C, 4, 0, true},
      {kIch9, b, 'R', 0x4B9, 1, 0, true},
      {kIch9, b, 'R', 0x47C, 4, 0, false},
      {kIch9, b, 'R', 0x540, 4, 0, false},
      {kIch9, b, 'R', 0x53E, 4, 0, false},  // runs past the end
      {kIch9, b, 'W', 0x48C, 4, 1, true},   // GP_LVL, GP_LVL2, GP_LVL3 at 0x480
      {kIch9, b, 'W', 0x4B8, 4, 1, true},
      {kIch9, b, 'W', 0x4C8, 4, 1, true},
      {kIch9, b, 'W', 0x4CC, 4, 1, true},  // and at 0x4C0
      {kIch9, b, 'W', 0x4F8, 4, 1, true},
      {kIch9, b, 'W', 0x508, 4, 1, true},
      {kIch9, b, 'W', 0x480, 4, 1, false},  // GPIO_USE_SEL
      {kIch9, b, 'W', 0x484, 4, 1, false},  // GP_IO_SEL
      {kIch9, b, 'W', 0x4B0, 4, 1, false},  // GPIO_USE_SEL2
      {kIch9, b, 'W', 0x4F4, 4, 1, false},  // GP_IO_SEL2 at 0x4C0
      {kIch9, b, 'W', 0x4B8, 2, 1, false},  // part of a level register
      {kIch9, b, 'W', 0x4BA, 2, 1, false},
      {kIch9, b, 'W', 0x4B8, 1, 1, false},
      {kIch9, b, 'W', 0x80, 1, 1, false},
      {kIch9, b, 'R', 0x70, 1, 0, false},
      {kIch9, 0x481, 'W', 0x4F8, 4, 1, false},  // one base: no level register at 0x4C0
      {kIch9, 0x481, 'R', 0x500, 4, 0, false},
      {0x12341022, b, 'R', 0x480, 4, 0, false},  // no window on another chipset
      {0x12341022, b, 'W', 0x4B8, 4, 1, false},
      {0x12341022, b, 'W', 0xCF8, 4, 0x8000F848, true},
      // A base that puts GP_LVL2 on 0xCF8 and GP_LVL3 on 0xD08: the pair keeps its rules.
      {kIch9, 0xCC1, 'W', 0xCF8, 4, 0x30, false},
      {kIch9, 0xCC1, 'W', 0xCF8, 4, 0x8000F848, true},
      {kIch9, 0xCC1, 'W', 0xD08, 4, 0x30, true},
      {kIch9, 0x41, 'R', 0x0, 4, 0, false},  // no base under the 128-byte mask
      {kIch9, 0x41, 'W', 0x4C, 4, 1, false},
  };
  for (const Case& c : cases) {
    Wire wire;
    Session s(wire.Io(), c.vendor, c.base_reg, portd::kDefaultOnTimeMs);
    Start(s);
    wire.transfers.clear();
    const uint8_t op = c.op == 'R' ? portd::kRead : portd::kWrite;
    const Reply r = Send(s, op, c.port, c.value, c.size);
    const std::string what = std::string(1, c.op) + " " + std::to_string(c.port) + "/" +
                             std::to_string(c.size) + " " + std::to_string(c.value) + " base " +
                             std::to_string(c.base_reg);
    EXPECT_EQ(r.ok, c.granted ? 1 : 0) << what;
    if (!c.granted) {
      EXPECT_EQ(r.value, 0u) << what;
      EXPECT_TRUE(wire.transfers.empty()) << what << ": " << wire.transfers.front();
    }
  }
}

TEST(PortRules, TheProgramsListOnlyNarrows) {
  Wire wire;
  Session s(wire.Io(), kIch9, 0x481, portd::kDefaultOnTimeMs);
  Start(s, {{0xCF8, 0xCFF}, {0x4B8, 0x4BB}, {0x600, 0x6FF}}, true);
  EXPECT_EQ(Send(s, portd::kRead, 0xCFC, 0, 4).ok, 1);
  EXPECT_EQ(Send(s, portd::kWrite, kLevel2, 0, 4).ok, 1);
  EXPECT_EQ(Send(s, portd::kRead, 0x480, 0, 4).ok, 0);  // granted, but not in the list
  EXPECT_EQ(Send(s, portd::kRead, 0x600, 0, 4).ok, 0);  // in the list, but never granted

  Session none(wire.Io(), kIch9, 0x481, portd::kDefaultOnTimeMs);
  Start(none, {}, true);  // an empty list allows nothing
  EXPECT_EQ(Send(none, portd::kRead, 0xCFC, 0, 4).ok, 0);
}

// What reaches a level register, as "OUT 04B8 00000030/4" lines, from the n-th transfer on.
std::vector<std::string> Writes(const Wire& wire, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < wire.transfers.size(); ++i) {
    if (wire.transfers[i].starts_with("OUT")) out.push_back(wire.transfers[i]);
  }
  return out;
}

TEST(PortWatchdog, LowersWhatStaysUpPastTheOnTimeAndNothingElse) {
  constexpr int64_t ms = 1000;
  Wire wire;
  wire.level = 0x01;  // another output of the board, high from before
  Session s(wire.Io(), kIch9, 0x481, portd::kDefaultOnTimeMs);
  Start(s);
  // The program's read-modify-write of pin 36, then of pin 37 a little later.
  EXPECT_EQ(Send(s, portd::kRead, kLevel2, 0, 4, 0).value, 0x01u);
  Send(s, portd::kWrite, kLevel2, 0x11, 4, 0);
  Send(s, portd::kWrite, kLevel2, 0x31, 4, 20 * ms);
  const size_t before = wire.transfers.size();
  EXPECT_EQ(s.Tick(999 * ms), 1000 * ms);
  EXPECT_EQ(wire.transfers.size(), before);
  EXPECT_EQ(s.Tick(1000 * ms), 1020 * ms);  // pin 36 only; pin 37 is due 20 ms later
  EXPECT_EQ(Writes(wire, before), std::vector<std::string>{"OUT 04B8 00000021/4"});
  EXPECT_EQ(s.Tick(1020 * ms), -1);
  EXPECT_EQ(Writes(wire, before).back(), "OUT 04B8 00000001/4");  // the other line stays high
  ASSERT_EQ(wire.said.size(), 2u);
  EXPECT_EQ(wire.said[1], "lowered GP_LVL2 bits 0x00000020 at 0x04B8 after they stayed up 1000 ms");
  // The program's own lowering afterwards is harmless, and nothing is left to lower.
  Send(s, portd::kWrite, kLevel2, 0x01, 4, 1300 * ms);
  EXPECT_EQ(s.Tick(5000 * ms), -1);
  EXPECT_EQ(wire.level, 0x01u);
}

TEST(PortWatchdog, HealthyPulseIsNeverTouched) {
  constexpr int64_t ms = 1000;
  Wire wire;
  Session s(wire.Io(), kIch9, 0x481, portd::kDefaultOnTimeMs);
  Start(s);
  Send(s, portd::kWrite, kLevel2, 0x10, 4, 0);
  Send(s, portd::kWrite, kLevel2, 0x30, 4, 1 * ms);
  EXPECT_EQ(s.Tick(300 * ms), 1000 * ms);
  Send(s, portd::kWrite, kLevel2, 0x20, 4, 300 * ms);
  Send(s, portd::kWrite, kLevel2, 0x00, 4, 301 * ms);
  EXPECT_EQ(s.Tick(10000 * ms), -1);
  s.LowerAll("after the program went away");
  EXPECT_TRUE(wire.said.empty());
  EXPECT_EQ(Writes(wire).size(), 4u);
}

TEST(PortWatchdog, LowersEverythingHeldWhenTheProgramGoesAway) {
  Wire wire;
  Session s(wire.Io(), kIch9, 0x4C1, portd::kDefaultOnTimeMs);
  Start(s);
  Send(s, portd::kWrite, 0x48C, 0x14000000, 4);  // KR40's pins 26 and 28, GP_LVL at 0x480
  Send(s, portd::kWrite, 0x4F8, 0x30, 4);        // GP_LVL2 at 0x4C0
  s.LowerAll("after the program went away");
  EXPECT_EQ(wire.said, (std::vector<std::string>{
                           "lowered GP_LVL bits 0x14000000 at 0x048C after the program went away",
                           "lowered GP_LVL2 bits 0x00000030 at 0x04F8 after the program went away",
                       }));
  EXPECT_EQ(wire.level, 0u);
}

TEST(PortWatchdog, OnTimeSetting) {
  struct Case {
    const char* text;
    bool valid;
    int ms;
  };
  const Case cases[] = {
      {"max_on_ms=250\n", true, 250},
      {"  max_on_ms = 50 # the shortest\n", true, 50},
      {"max_on_ms=5000", true, 5000},
      {"max_on_ms=49\n", false, 0},
      {"max_on_ms=5001\n", false, 0},
      {"max_on_ms=99999999999999999999\n", false, 0},
      {"max_on_ms=-100\n", false, 0},
      {"max_on_ms=300ms\n", false, 0},
      {"max_on_ms=\n", false, 0},
      {"# max_on_ms=300\n", false, 0},
      {"max_on_msx=300\n", false, 0},
      {"max_on_ms=300\nmax_on_ms=400\n", true, 400},   // the last valid line
      {"max_on_ms=300\nmax_on_ms=junk\n", true, 300},  // an invalid one changes nothing
      {"\r\nmax_on_ms=700\r\n", true, 700},
  };
  for (const Case& c : cases) {
    int ms = -1;
    EXPECT_EQ(portd::ParseOnTime(c.text, std::strlen(c.text), &ms), c.valid) << c.text;
    EXPECT_EQ(ms, c.valid ? c.ms : -1) << c.text;
  }
}

// ---- the helper itself, on a port space in a file of the current directory

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

class PortSpace {
 public:
  explicit PortSpace(uint32_t vendor = kIch9, uint32_t base_reg = 0x481) {
    const int fd = open(portd::kMemSpaceFile, O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, sizeof(portd::MemSpace)), 0);
    void* p = mmap(nullptr, sizeof(portd::MemSpace), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(p, MAP_FAILED);
    s = static_cast<portd::MemSpace*>(p);
    s->magic = portd::kMemSpaceMagic;
    s->bridge[0x00 / 4] = vendor;
    s->bridge[0x48 / 4] = base_reg;
    s->bridge[0x4C / 4] = 0x10;
  }
  ~PortSpace() { munmap(s, sizeof(portd::MemSpace)); }
  PortSpace(const PortSpace&) = delete;
  PortSpace& operator=(const PortSpace&) = delete;

  uint32_t Word(uint16_t port) const {
    uint32_t v;
    std::memcpy(&v, &s->io[port], 4);
    return v;
  }
  std::vector<portd::MemTransfer> WritesTo(uint16_t port) const {
    std::vector<portd::MemTransfer> out;
    const uint32_t n = __atomic_load_n(&s->log_count, __ATOMIC_ACQUIRE);
    for (uint32_t i = 0; i < n && i < portd::kMemLogCapacity; ++i) {
      if (s->log[i].write && s->log[i].port == port) out.push_back(s->log[i]);
    }
    return out;
  }
  // Waits up to timeout_ms for a write to port that clears bits; its time, or -1.
  int64_t WaitLowered(uint16_t port, uint32_t bits, int64_t after_us, int timeout_ms = 3000) {
    for (int i = 0; i < timeout_ms; ++i) {
      for (const auto& t : WritesTo(port)) {
        if (t.time_us > after_us && (t.value & bits) == 0) return t.time_us;
      }
      usleep(1000);
    }
    return -1;
  }

  portd::MemSpace* s;
};

struct Library {
  Library() {
    void* lib = dlopen(PORTS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) _exit(90);
    Bind(lib, "InitializeWinIo", init);
    Bind(lib, "ShutdownWinIo", shutdown);
    Bind(lib, "GetPortVal", get);
    Bind(lib, "SetPortVal", set);
  }
  template <class Fn>
  static void Bind(void* lib, const char* name, Fn& fn) {
    void* p = dlsym(lib, name);
    if (!p) _exit(91);
    std::memcpy(&fn, &p, sizeof fn);
  }
  bool (*init)() = nullptr;
  void (*shutdown)() = nullptr;
  bool (*get)(uint16_t, uint32_t*, uint8_t) = nullptr;
  bool (*set)(uint16_t, uint32_t, uint8_t) = nullptr;
};

// A program using the library, in a child process in the current directory, with its
// standard error (and so its helper's) in NAME.err. body gets a descriptor on which a
// byte tells the test that it reached a point; its result is the exit status.
class Client {
 public:
  Client(const std::string& name, const std::function<int(Library&, int)>& body,
         const char* helper = PORTD_MEM_HELPER)
      : err_(name + ".err") {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      setenv("TILLKICK_PORTD", helper, 1);
      Library lib;
      _exit(body(lib, p[1]));
    }
    close(p[1]);
    signals_ = p[0];
  }
  ~Client() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(signals_);
  }
  // Waits for the child's next signal byte; false when it ended first or took 10 s.
  bool Reached() {
    pollfd pfd{signals_, POLLIN, 0};
    char c;
    return poll(&pfd, 1, 10000) == 1 && read(signals_, &c, 1) == 1;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t Pid() const { return pid_; }
  // Its standard error once it holds text, or after 2 s: the helper says what it did
  // just after doing it.
  std::string ErrWith(const std::string& text) const {
    for (int i = 0; i < 200 && Err().find(text) == std::string::npos; ++i) usleep(10000);
    return Err();
  }
  std::string Err() const {
    std::ifstream in(err_);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string err_;
  pid_t pid_ = -1;
  int signals_ = -1;
};

void Signal(int fd) { (void)!write(fd, "!", 1); }

// Raises the KR50 kick lines, says so, and waits to be killed or stopped.
int RaiseAndWait(Library& lib, int signals) {
  if (!lib.init()) return 1;
  if (!lib.set(kLevel2, 0, 4) || !lib.set(kLevel2, kKickBits, 4)) return 2;
  Signal(signals);
  pause();
  return 0;
}

TEST(PortHelper, KilledMidPulseTheLinesGoDownAtOnce) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Client client("killed", RaiseAndWait);
  ASSERT_TRUE(client.Reached()) << client.Err();
  ASSERT_EQ(space.Word(kLevel2), kKickBits);
  const int64_t killed = NowUs();
  kill(client.Pid(), SIGKILL);
  EXPECT_EQ(client.Wait(), 128 + SIGKILL);
  const int64_t lowered = space.WaitLowered(kLevel2, kKickBits, killed - 1);
  ASSERT_GE(lowered, 0) << client.Err();
  EXPECT_LE(lowered - killed, 50000);
  EXPECT_EQ(space.Word(kLevel2), 0u);
  const std::string said = "lowered GP_LVL2 bits 0x00000030 at 0x04B8 after the program went away";
  EXPECT_NE(client.ErrWith(said).find(said), std::string::npos) << client.Err();
}

TEST(PortHelper, StoppedMidPulseTheLinesGoDownAfterTheOnTime) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Client client("stopped", [](Library& lib, int signals) {
    if (!lib.init()) return 1;
    uint32_t v = 0;
    lib.get(kLevel2, &v, 4);
    lib.set(kLevel2, v | kKickBits, 4);
    Signal(signals);
    usleep(300 * 1000);  // the pulse, stretched by the stop
    lib.get(kLevel2, &v, 4);
    lib.set(kLevel2, v & ~kKickBits, 4);
    lib.shutdown();
    return 0;
  });
  ASSERT_TRUE(client.Reached()) << client.Err();
  kill(client.Pid(), SIGSTOP);
  const auto raises = space.WritesTo(kLevel2);
  ASSERT_EQ(raises.size(), 1u);
  const int64_t raised = raises[0].time_us;
  usleep(3000 * 1000);
  const auto during = space.WritesTo(kLevel2);
  kill(client.Pid(), SIGCONT);
  EXPECT_EQ(client.Wait(), 0) << client.Err();
  ASSERT_EQ(during.size(), 2u) << client.Err();
  EXPECT_EQ(during[1].value & kKickBits, 0u);
  EXPECT_GE(during[1].time_us - raised, portd::kDefaultOnTimeMs * 1000);
  EXPECT_LE(during[1].time_us - raised, portd::kDefaultOnTimeMs * 1000 + 50000);
  EXPECT_EQ(space.Word(kLevel2), 0u);
  EXPECT_EQ(space.WritesTo(kLevel2).size(), 3u);  // and the program's own lowering, harmless
  EXPECT_NE(client.Err().find("lowered GP_LVL2 bits 0x00000030 at 0x04B8 after they stayed up "
                              "1000 ms"),
            std::string::npos)
      << client.Err();
}

TEST(PortHelper, OnTimeFromTheSettingsFile) {
  testing_support::ScratchDir dir;
  PortSpace space;
  dir.Write("portd.conf", "max_on_ms=200\n");
  chmod("portd.conf", 0644);
  Client client("settings", RaiseAndWait);
  ASSERT_TRUE(client.Reached()) << client.Err();
  const int64_t raised = space.WritesTo(kLevel2).back().time_us;
  const int64_t lowered = space.WaitLowered(kLevel2, kKickBits, raised);
  ASSERT_GE(lowered, 0);
  EXPECT_GE(lowered - raised, 200000);
  EXPECT_LE(lowered - raised, 250000);
}

// The parent's death ends the helper even when a child of the program keeps the channel.
TEST(PortHelper, DiesWithTheProgramThatStartedIt) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Client client("orphan", [](Library& lib, int signals) {
    if (!lib.init()) return 1;
    lib.set(kLevel2, kKickBits, 4);
    if (fork() == 0) {  // holds the program's channel, but not the test's output
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
      sleep(5);
      _exit(0);
    }
    Signal(signals);
    pause();
    return 0;
  });
  ASSERT_TRUE(client.Reached());
  const int64_t killed = NowUs();
  kill(client.Pid(), SIGKILL);
  client.Wait();
  const int64_t lowered = space.WaitLowered(kLevel2, kKickBits, killed - 1);
  ASSERT_GE(lowered, 0) << client.Err();
  EXPECT_LE(lowered - killed, 50000);
  const std::string said = "after the program went away";
  EXPECT_NE(client.ErrWith(said).find(said), std::string::npos) << client.Err();
}

TEST(PortHelper, OneOwnerPerMachine) {
  testing_support::ScratchDir dir;
  PortSpace space;
  auto hold = [](Library& lib, int signals) {
    if (!lib.init()) return 1;
    Signal(signals);
    pause();  // until killed
    return 0;
  };
  Client first("first", hold);
  ASSERT_TRUE(first.Reached()) << first.Err();
  Client second("second", [](Library& lib, int) {
    uint32_t v = 0xDEADBEEF;
    return lib.init() ? 1 : lib.get(0xCFC, &v, 4) || v != 0xDEADBEEF ? 2 : 0;
  });
  EXPECT_EQ(second.Wait(), 0);
  EXPECT_NE(second.Err().find("tillkick-portd: the ports are in use by another program"),
            std::string::npos)
      << second.Err();
  kill(first.Pid(), SIGKILL);
  first.Wait();
  // The lock goes with its helper.
  Client third("third", [](Library& lib, int) { return lib.init() ? 0 : 1; });
  EXPECT_EQ(third.Wait(), 0) << third.Err();
}

TEST(PortHelper, UnreachableHelperFailsInitWithTheReason) {
  testing_support::ScratchDir dir;
  PortSpace space;
  fs::copy_file(PORTD_MEM_HELPER, "not-executable");
  fs::permissions("not-executable", fs::perms::owner_read | fs::perms::group_read);
  struct Case {
    std::string helper;
    bool deny_ports;
    std::string says;
  };
  const Case cases[] = {
      {(dir.Path() / "not-executable").string(), false,
       "tillkick-portd: permission denied (is root in the group tillkick?)"},
      {(dir.Path() / "missing").string(), false, "tillkick-portd: not found at "},
      {PORTD_MEM_HELPER, true,
       "tillkick-portd: the kernel refused the ports: Operation not permitted"},
  };
  for (const Case& c : cases) {
    space.s->deny_ports = c.deny_ports;
    Client client(
        "unreachable", [](Library& lib, int) { return lib.init() ? 1 : 0; }, c.helper.c_str());
    EXPECT_EQ(client.Wait(), 0) << c.helper;
    std::string err = client.Err();
    if (getuid() != 0 && c.says.find("is root") != std::string::npos) continue;
    EXPECT_NE(err.find(c.says), std::string::npos) << err;
  }
}

TEST(PortHelper, LibraryRefusesWhatItRefusedBefore) {
  testing_support::ScratchDir dir;
  PortSpace space;
  dir.Write("WinIo32.sys", "[ports]\nallow=0xCF8-0xCFF, 0x4B8-0x4BB\n");
  Client client("refusals", [](Library& lib, int) {
    uint32_t v = 0xDEADBEEF;
    if (lib.get(0xCFC, &v, 4) || v != 0xDEADBEEF) return 1;  // before init
    if (!lib.init()) return 2;
    if (!lib.set(0xCF8, 0x8000F800, 4) || !lib.get(0xCFC, &v, 4) || v != kIch9) return 3;
    v = 0xDEADBEEF;
    if (lib.get(0xCFC, &v, 3) || v != 0xDEADBEEF) return 4;  // size 3
    if (lib.get(0x480, &v, 4) || v != 0xDEADBEEF) return 5;  // left out by WinIo32.sys
    if (lib.set(0x480, 0, 4)) return 6;                      // never granted
    if (!lib.set(kLevel2, 0, 4)) return 7;
    bool other = true;
    std::thread([&] { other = lib.get(0xCFC, &v, 4); }).join();
    if (other) return 8;
    lib.shutdown();
    lib.shutdown();  // a second does nothing
    if (lib.get(0xCFC, &v, 4) || lib.set(kLevel2, 0, 4)) return 9;
    return 0;
  });
  EXPECT_EQ(client.Wait(), 0) << "1 before init, 2 init, 3 bridge, 4 size, 5 narrowed, 6 grant, "
                                 "7 level, 8 thread, 9 after shutdown\n"
                              << client.Err();
}

// ---- the helper started by hand, with a channel of the test's own

struct RawHelper {
  explicit RawHelper(int type = SOCK_SEQPACKET, bool pipe_instead = false) {
    int ends[2];
    if (pipe_instead) {
      EXPECT_EQ(pipe(ends), 0);
    } else {
      EXPECT_EQ(socketpair(AF_UNIX, type, 0, ends), 0);
    }
    pid = fork();
    if (pid == 0) {
      const int err = open("helper.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      const int mine = pipe_instead ? ends[0] : ends[1];
      if (mine != portd::kChannelFd) {
        dup2(mine, portd::kChannelFd);
        close(mine);
      }
      execl(PORTD_MEM_HELPER, "tillkick-portd", nullptr);
      _exit(127);
    }
    close(pipe_instead ? ends[0] : ends[1]);
    fd = pipe_instead ? ends[1] : ends[0];
  }
  ~RawHelper() {
    close(fd);
    Status();
  }
  // An answer, or false when the helper closed the channel.
  bool Ask(const void* packet, size_t length, Reply* reply = nullptr) {
    Reply r{};
    if (send(fd, packet, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return false;
    if (recv(fd, &r, sizeof r, 0) != sizeof r) return false;
    if (reply) *reply = r;
    return true;
  }
  bool Ask(Request r, Reply* reply = nullptr) { return Ask(&r, sizeof r, reply); }
  int Status() {
    if (pid > 0) {
      int status = 0;
      waitpid(pid, &status, 0);
      pid = -1;
      exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    return exit_status;
  }
  pid_t pid = -1;
  int fd = -1;
  int exit_status = -1;
};

std::string ReadFile(const char* name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

TEST(PortHelper, MalformedRequestClosesTheChannelAndLowersTheLines) {
  testing_support::ScratchDir dir;
  PortSpace space;
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool after_start;
  };
  auto req = [](uint8_t op, uint8_t size, uint16_t port, uint32_t value) {
    std::vector<uint8_t> b(sizeof(Request));
    const Request r{op, size, port, value};
    std::memcpy(b.data(), &r, sizeof r);
    return b;
  };
  std::vector<uint8_t> longer = req(portd::kRead, 4, 0xCFC, 0);
  longer.push_back(0);
  std::vector<uint8_t> shorter = req(portd::kRead, 4, 0xCFC, 0);
  shorter.pop_back();
  const Case cases[] = {
      {"short", shorter, true},
      {"long", longer, true},
      {"unknown op", req('X', 4, 0xCFC, 0), true},
      {"size 3", req(portd::kRead, 3, 0xCFC, 0), true},
      {"size 0", req(portd::kWrite, 0, kLevel2, 0), true},
      {"read with a value", req(portd::kRead, 4, 0xCFC, 1), true},
      {"value past its size", req(portd::kWrite, 1, 0x80, 0x100), true},
      {"second start", req(portd::kStart, 0, 0, 0), true},
      {"allow after start", req(portd::kAllow, 0, 0xCF8, 0xCFF), true},
      {"read before start", req(portd::kRead, 4, 0xCFC, 0), false},
      {"allow past port space", req(portd::kAllow, 0, 0xCF8, 0x10000), false},
      {"allow backwards", req(portd::kAllow, 0, 0xCFF, 0xCF8), false},
      {"start with a list flag of 2", req(portd::kStart, 0, 0, 2), false},
  };
  for (const Case& c : cases) {
    space.s->io[kLevel2] = 0;
    RawHelper h;
    if (c.after_start) {
      ASSERT_TRUE(h.Ask({portd::kStart, 0, 0, 0})) << ReadFile("helper.err");
      ASSERT_TRUE(h.Ask({portd::kWrite, 4, kLevel2, kKickBits}));
      ASSERT_EQ(space.Word(kLevel2), kKickBits);
    }
    EXPECT_FALSE(h.Ask(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_EQ(h.Status(), 1) << c.name;
    EXPECT_EQ(space.Word(kLevel2), 0u) << c.name;
    EXPECT_NE(ReadFile("helper.err").find("refused a malformed request"), std::string::npos)
        << c.name << ": " << ReadFile("helper.err");
  }
  // Too many ranges.
  RawHelper h;
  for (unsigned i = 0; i < portd::kMaxAllowRanges; ++i) {
    ASSERT_TRUE(h.Ask({portd::kAllow, 0, static_cast<uint16_t>(2 * i), 2 * i}));
  }
  EXPECT_FALSE(h.Ask({portd::kAllow, 0, 0x1000, 0x1000}));
  EXPECT_EQ(h.Status(), 1);
}

TEST(PortHelper, TakesOnlyAPacketSocketFromItsParent) {
  testing_support::ScratchDir dir;
  PortSpace space;
  struct Case {
    int type;
    bool pipe_instead;
    const char* says;
  };
  const Case cases[] = {
      {SOCK_STREAM, false, "fd 3 is not a packet socket"},
      {SOCK_DGRAM, false, "fd 3 is not a packet socket"},
      {0, true, "fd 3 is not a local socket"},
  };
  for (const Case& c : cases) {
    RawHelper h(c.type, c.pipe_instead);
    EXPECT_EQ(h.Status(), 1) << c.says;
    EXPECT_NE(ReadFile("helper.err").find(c.says), std::string::npos) << ReadFile("helper.err");
  }
}

// What /proc says of a running helper: CAP_SYS_RAWIO at most, no new privileges, a session
// of its own (out of the terminal's job control), the root as its directory.
TEST(PortHelper, HoldsNothingButTheRawioCapability) {
  testing_support::ScratchDir dir;
  PortSpace space;
  RawHelper h;
  ASSERT_TRUE(h.Ask({portd::kStart, 0, 0, 0})) << ReadFile("helper.err");
  const std::string proc = "/proc/" + std::to_string(h.pid);
  std::ifstream status(proc + "/status");
  const uint64_t rawio = uint64_t{1} << 17;
  int fields = 0;
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key == "CapInh:" || key == "CapAmb:") {
      EXPECT_EQ(std::stoull(value, nullptr, 16), 0u) << line;
      ++fields;
    } else if (key == "CapPrm:" || key == "CapEff:") {
      EXPECT_EQ(std::stoull(value, nullptr, 16) & ~rawio, 0u) << line;
      ++fields;
    } else if (key == "NoNewPrivs:") {
      EXPECT_EQ(value, "1");
      ++fields;
    }
  }
  EXPECT_EQ(fields, 5);
  EXPECT_NE(getsid(h.pid), getsid(0));
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
}

}  // namespace
