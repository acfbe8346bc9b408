// The port service: its rules and its watchdog in virtual time, then the service itself,
// built on an in-memory port space, on a socket of the test's and as the test's user, with
// the real-port library as its client: the watchdog against SIGKILL, SIGSTOP and a client
// that stops reading, a restart, one client at a time, requests it cannot read, and what
// it trusts. No port of the test machine is touched.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/portd/portd_protocol.h"
#include "drivers/portd/session.h"
#include "drivers/portd/settings.h"
#include "tests/ports/mem_port_space.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using portd::Reply;
using portd::Request;
using portd::Session;

constexpr uint32_t kIch9 = 0x29188086;
constexpr uint16_t kLevel = 0x48C;   // GP_LVL of a bank at 0x480: the KR40 kick lines 26, 28
constexpr uint16_t kLevel2 = 0x4B8;  // GP_LVL2: the KR50 kick lines 36, 37
constexpr uint32_t kKickBits = 0x30;
constexpr int64_t kMs = 1000;
// Both boards' kick pins, 26 and 28 (KR40) and 36 and 37 (KR50), as a test's settings.
constexpr portd::KickMask kBothBoards = {{0x14000000, 0x30, 0}};
constexpr const char* kBothBoardsLine = "kick_pins=26,28,36,37\n";

// ---- the session alone, on a port space that records what reaches it

struct Wire {
  std::vector<std::string> transfers;
  std::vector<std::string> said;
  std::vector<std::string> records;  // each record as written, with the transfers before it
  std::map<uint16_t, uint32_t> ports;
  std::map<uint32_t, uint32_t> config{{0x00, kIch9}, {0x48, 0x481}, {0x4C, 0x10}};
  bool record_fails = false;
  bool quiet = false;  // no transfer list, for long runs
  // The drawer's coil (any kick line of either board high) over virtual time: when it
  // came on and went off, and the test's clock that says when.
  int64_t now = 0;
  std::vector<std::pair<int64_t, int64_t>> powered;
  bool coil = false;

  static uint32_t In(void* w, uint16_t port, uint8_t size) {
    auto* self = static_cast<Wire*>(w);
    self->Add("IN", port, 0, size);
    return self->ports[port];
  }
  static void Out(void* w, uint16_t port, uint32_t value, uint8_t size) {
    auto* self = static_cast<Wire*>(w);
    self->Add("OUT", port, value, size);
    self->ports[port] = value;
    const bool on =
        (self->ports[kLevel] & kBothBoards.bits[0]) || (self->ports[kLevel2] & kBothBoards.bits[1]);
    if (on && !self->coil) self->powered.push_back({self->now, -1});
    if (!on && self->coil) self->powered.back().second = self->now;
    self->coil = on;
  }
  static bool Config(void* w, uint32_t offset, uint8_t size, uint32_t* value) {
    auto* self = static_cast<Wire*>(w);
    const auto it = self->config.find(offset);
    if (it == self->config.end()) return false;
    *value = size == 4 ? it->second : it->second & ((1u << (8 * size)) - 1);
    return true;
  }
  static bool Record(void* w, const char* text, size_t length) {
    auto* self = static_cast<Wire*>(w);
    if (self->record_fails) return false;
    self->records.push_back(std::to_string(self->Outs()) + ": " + std::string(text, length));
    return true;
  }
  static void Say(void* w, const char* line) { static_cast<Wire*>(w)->said.push_back(line); }
  void Add(const char* what, uint16_t port, uint32_t value, uint8_t size) {
    if (quiet) return;
    char line[64];
    std::snprintf(line, sizeof line, "%s %04X %08X/%u", what, port, value, size);
    transfers.push_back(line);
  }
  size_t Outs() const {
    size_t n = 0;
    for (const auto& t : transfers) n += t.starts_with("OUT");
    return n;
  }
  portd::PortIo Io() { return {this, In, Out, Config, Record, Say}; }
};

portd::Board MakeBoard(uint32_t vendor = kIch9, uint32_t base_reg = 0x481,
                       int on_time_ms = portd::kDefaultOnTimeMs) {
  return {vendor, base_reg, on_time_ms, kBothBoards};
}

Reply Send(Session& s, uint8_t op, uint16_t port, uint32_t value, uint8_t size, int64_t now = 0) {
  const Request r{op, size, port, value};
  Reply reply{};
  EXPECT_EQ(s.Handle(&r, sizeof r, now, &reply), Session::kAnswer);
  return reply;
}

void Start(Session& s, const std::vector<std::pair<uint16_t, uint32_t>>& allow = {},
           bool limited = false) {
  s.Connect();
  for (const auto& [first, last] : allow) Send(s, portd::kAllow, first, last, 0);
  EXPECT_EQ(Send(s, portd::kStart, portd::kProtocolVersion, limited ? 1 : 0, 0).ok, 1);
}

TEST(PortRules, OnlyWhatTheProgramDoes) {
  struct Case {
    uint32_t vendor, base_reg;
    char op;
    uint16_t port;
    uint8_t size;
    uint32_t value;
    bool granted;
    uint32_t reads = 0;  // what the port reads before the request
  };
  // GPIOBASE 0x481: the bank at 0x480 under either mask, the window 0x480..0x4FF.
  const uint32_t b = 0x481;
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
      {kIch9, b, 'R', 0xCFD, 1, 0, false},
      {kIch9, b, 'W', 0xCFC, 4, 0, false},
      {kIch9, b, 'R', 0x480, 4, 0, true},  // anywhere in the window
      {kIch9, b, 'R', 0x4FC, 4, 0, true},
      {kIch9, b, 'R', 0x4B9, 1, 0, true},
      {kIch9, b, 'R', 0x47C, 4, 0, false},
      {kIch9, b, 'R', 0x500, 4, 0, false},
      {kIch9, b, 'R', 0x4FE, 4, 0, false},          // runs past the end
      {kIch9, b, 'W', 0x48C, 4, 0x14000000, true},  // the kick bits of GP_LVL and GP_LVL2
      {kIch9, b, 'W', 0x4B8, 4, 0x30, true},
      {kIch9, b, 'W', 0x4B8, 4, 0x31, true, 0x01},   // other bits as they read
      {kIch9, b, 'W', 0x4B8, 4, 0x00, true, 0x30},   // lowering
      {kIch9, b, 'W', 0x4B8, 4, 0x31, false},        // pin 32 is no kick line
      {kIch9, b, 'W', 0x4B8, 4, 0x30, false, 0x01},  // nor cleared
      {kIch9, b, 'W', 0x48C, 4, 0x14400000, false},  // pin 22, the KR40 sense line
      {kIch9, b, 'W', 0x4C8, 4, 0x01, false},        // GP_LVL3: no kick line at all
      {kIch9, b, 'W', 0x4C8, 4, 0x05, true, 0x05},   // but written as it reads
      {kIch9, b, 'W', 0x480, 4, 0x10, false},        // GPIO_USE_SEL
      {kIch9, b, 'W', 0x484, 4, 0x10, false},        // GP_IO_SEL
      {kIch9, b, 'W', 0x4B0, 4, 0x10, false},        // GPIO_USE_SEL2
      {kIch9, b, 'W', 0x4B8, 2, 0x10, false},        // part of a level register
      {kIch9, b, 'W', 0x4BA, 2, 0x10, false},
      {kIch9, b, 'W', 0x4B8, 1, 0x10, false},
      {kIch9, b, 'W', 0x80, 1, 1, false},
      {kIch9, b, 'R', 0x70, 1, 0, false},
      // GPIOBASE bit 6 set: one window, at the 64-byte base 0x4C0, never both.
      {kIch9, 0x4C1, 'R', 0x4C0, 4, 0, true},
      {kIch9, 0x4C1, 'R', 0x53C, 4, 0, true},
      {kIch9, 0x4C1, 'R', 0x480, 4, 0, false},
      {kIch9, 0x4C1, 'W', 0x4F8, 4, 0x30, true},
      {kIch9, 0x4C1, 'W', 0x4CC, 4, 0x14000000, true},
      {kIch9, 0x4C1, 'W', 0x4B8, 4, 0x30, false},
      {kIch9, 0x4C1, 'W', 0x48C, 4, 0x14000000, false},
      {0x12341022, b, 'R', 0x480, 4, 0, false},  // no window on another chipset
      {0x12341022, b, 'W', 0x4B8, 4, 0x30, false},
      {0x12341022, b, 'W', 0xCF8, 4, 0x8000F848, true},
      // A base that puts GP_LVL2 on 0xCF8 and GP_LVL3 on 0xD08: the pair keeps its rules.
      {kIch9, 0xCC1, 'W', 0xCF8, 4, 0x30, false},
      {kIch9, 0xCC1, 'R', 0xCF8, 4, 0, false},
      {kIch9, 0xCC1, 'W', 0xCF8, 4, 0x8000F848, true},
      {kIch9, 0xCC1, 'W', 0xD08, 4, 0x05, true, 0x05},
      {kIch9, 0x41, 'R', 0x40, 4, 0, false},  // no base under the 128-byte mask
      {kIch9, 0x41, 'W', 0x4C, 4, 0x14000000, false},
      {kIch9, 0xC1, 'R', 0xCC, 4, 0, false},  // a bank at 0xC0, over the legacy ports 0xB2
      {kIch9, 0xC1, 'W', 0xF8, 4, 0x30, false},
      {kIch9, 0x81, 'R', 0x92, 1, 0, false},
      {kIch9, 0x101, 'R', 0x10C, 4, 0, true},  // the lowest base served
  };
  for (const Case& c : cases) {
    Wire wire;
    wire.ports[c.port] = c.reads;
    Session s(wire.Io(), MakeBoard(c.vendor, c.base_reg));
    Start(s);
    wire.transfers.clear();
    const uint8_t op = c.op == 'R' ? portd::kRead : portd::kWrite;
    const Reply r = Send(s, op, c.port, c.value, c.size);
    char what[96];
    std::snprintf(what, sizeof what, "%c 0x%X/%u 0x%X base 0x%X reading 0x%X", c.op, c.port, c.size,
                  c.value, c.base_reg, c.reads);
    EXPECT_EQ(r.ok, c.granted ? 1 : 0) << what;
    if (c.granted && c.op == 'W' && c.port != 0xCF8) {
      EXPECT_EQ(wire.ports[c.port], c.value) << what;
    }
    if (!c.granted) {
      EXPECT_EQ(r.value, 0u) << what;
      EXPECT_EQ(wire.Outs(), 0u) << what;
      EXPECT_EQ(wire.ports[c.port], c.reads) << what;
    }
    // The configuration pair is never a transfer.
    for (const std::string& t : wire.transfers) {
      EXPECT_EQ(t.find(" 0CF"), std::string::npos) << what << ": " << t;
    }
  }
}

TEST(PortRules, ConfigurationReadsComeFromTheKernelsView) {
  Wire wire;
  Session s(wire.Io(), MakeBoard());
  Start(s);
  EXPECT_EQ(Send(s, portd::kRead, 0xCFC, 0, 4).ok, 0);  // no address written yet
  struct Case {
    uint32_t address;
    uint8_t size;
    uint32_t value;
  };
  const Case cases[] = {
      {0x8000F800, 4, kIch9},  {0x8000F848, 4, 0x481}, {0x8000F84C, 4, 0x10},
      {0x8000F800, 2, 0x8086}, {0x8000F800, 1, 0x86},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Send(s, portd::kWrite, 0xCF8, c.address, 4).ok, 1);
    const Reply r = Send(s, portd::kRead, 0xCFC, 0, c.size);
    EXPECT_EQ(r.ok, 1) << std::hex << c.address;
    EXPECT_EQ(r.value, c.value) << std::hex << c.address;
  }
  EXPECT_TRUE(wire.transfers.empty()) << wire.transfers.front();
  wire.config.clear();  // the file cannot be read
  const Reply r = Send(s, portd::kRead, 0xCFC, 0, 4);
  EXPECT_EQ(r.ok, 0);
  EXPECT_EQ(r.value, 0u);
  // A new client starts without an address.
  Start(s);
  EXPECT_EQ(Send(s, portd::kRead, 0xCFC, 0, 4).ok, 0);
}

TEST(PortRules, TheProgramsListOnlyNarrows) {
  Wire wire;
  Session s(wire.Io(), MakeBoard());
  Start(s, {{0xCF8, 0xCFF}, {0x4B8, 0x4BB}, {0x600, 0x6FF}}, true);
  EXPECT_EQ(Send(s, portd::kWrite, 0xCF8, 0x8000F800, 4).ok, 1);
  EXPECT_EQ(Send(s, portd::kRead, 0xCFC, 0, 4).ok, 1);
  EXPECT_EQ(Send(s, portd::kWrite, kLevel2, 0, 4).ok, 1);
  EXPECT_EQ(Send(s, portd::kRead, 0x480, 0, 4).ok, 0);  // granted, but not in the list
  EXPECT_EQ(Send(s, portd::kRead, 0x600, 0, 4).ok, 0);  // in the list, but never granted

  Session none(wire.Io(), MakeBoard());
  Start(none, {}, true);  // an empty list allows nothing
  EXPECT_EQ(Send(none, portd::kWrite, 0xCF8, 0x8000F800, 4).ok, 0);
}

// What reaches a port as "OUT 04B8 00000030/4" lines, from the n-th transfer on.
std::vector<std::string> Writes(const Wire& wire, size_t from = 0) {
  std::vector<std::string> out;
  for (size_t i = from; i < wire.transfers.size(); ++i) {
    if (wire.transfers[i].starts_with("OUT")) out.push_back(wire.transfers[i]);
  }
  return out;
}

// The coil is one load: however its lines rose, all of them go down once it has been up
// for the on-time, and only the kick lines.
TEST(PortWatchdog, LowersWhatStaysUpPastTheOnTimeAndNothingElse) {
  Wire wire;
  wire.ports[kLevel2] = 0x01;  // another output of the board, high from before
  Session s(wire.Io(), MakeBoard());
  Start(s);
  // The program's read-modify-write of pin 36, then of pin 37 a little later.
  EXPECT_EQ(Send(s, portd::kRead, kLevel2, 0, 4, 0).value, 0x01u);
  Send(s, portd::kWrite, kLevel2, 0x11, 4, 0);
  Send(s, portd::kWrite, kLevel2, 0x31, 4, 20 * kMs);
  const size_t before = wire.transfers.size();
  EXPECT_EQ(s.Tick(999 * kMs), 1000 * kMs);
  EXPECT_EQ(wire.transfers.size(), before);
  EXPECT_EQ(s.Tick(1000 * kMs), -1);  // pin 37 with pin 36: the coil has had its 1000 ms
  EXPECT_EQ(Writes(wire, before), std::vector<std::string>{"OUT 04B8 00000001/4"});
  ASSERT_EQ(wire.said.size(), 1u);
  EXPECT_EQ(wire.said[0],
            "lowered GP_LVL2 bits 0x00000030 at 0x04B8 when the coil had used its 1000 ms");
  // The program's own lowering afterwards is harmless, and nothing is left to lower.
  Send(s, portd::kWrite, kLevel2, 0x01, 4, 1300 * kMs);
  EXPECT_EQ(s.Tick(5000 * kMs), -1);
  EXPECT_EQ(wire.ports[kLevel2], 0x01u);
  EXPECT_FALSE(s.Holds());
}

TEST(PortWatchdog, AKickLineThatReadsHighIsStillLowered) {
  Wire wire;
  wire.ports[kLevel2] = kKickBits;  // left high by someone: it is still the drawer's line
  Session s(wire.Io(), MakeBoard());
  Start(s);
  Send(s, portd::kWrite, kLevel2, kKickBits, 4, 0);
  EXPECT_TRUE(s.Holds());
  s.LowerAll("after the program went away", 10 * kMs);
  EXPECT_EQ(wire.ports[kLevel2], 0u);
}

TEST(PortWatchdog, LowersEverythingHeldWhenTheProgramGoesAway) {
  Wire wire;
  Session s(wire.Io(), MakeBoard(kIch9, 0x4C1));
  Start(s);
  Send(s, portd::kWrite, 0x4CC, 0x14000000, 4);  // KR40's pins 26 and 28, GP_LVL at 0x4C0
  Send(s, portd::kWrite, 0x4F8, 0x30, 4);        // GP_LVL2 at 0x4C0
  s.LowerAll("after the program went away", 0);
  EXPECT_EQ(wire.said, (std::vector<std::string>{
                           "lowered GP_LVL bits 0x14000000 at 0x04CC after the program went away",
                           "lowered GP_LVL2 bits 0x00000030 at 0x04F8 after the program went away",
                       }));
  EXPECT_EQ(wire.ports[0x4CC], 0u);
  EXPECT_EQ(wire.ports[0x4F8], 0u);
}

// The longest the coil was powered within any window of the given length.
int64_t WorstOn(const std::vector<std::pair<int64_t, int64_t>>& powered, int64_t window) {
  int64_t worst = 0, sum = 0;
  size_t last = 0;  // intervals [first, last) lie wholly in the window
  for (size_t first = 0; first < powered.size(); ++first) {
    const int64_t end = powered[first].first + window;
    while (last < powered.size() && powered[last].second <= end) {
      sum += powered[last].second - powered[last].first;
      ++last;
    }
    const int64_t partial =
        last < powered.size() && powered[last].first < end ? end - powered[last].first : 0;
    worst = std::max(worst, sum + partial);
    if (last > first) {
      sum -= powered[first].second - powered[first].first;
    } else {
      last = first + 1;
    }
  }
  return worst;
}

// A client that retries every refused raise a round trip later and holds each raise for
// on_us (or until the watchdog lowers it), for total_us of virtual time. With alternate,
// each raise swaps the drawer's two kick lines in one write, so that one of them is
// always asked for.
void Greedy(Session& s, Wire& wire, int64_t on_us, bool alternate, int64_t total_us) {
  constexpr int64_t kRoundTrip = 100;
  Start(s);
  int64_t t = 0;
  int k = 0;
  while (t < total_us) {
    const uint32_t bit = alternate && (k % 2) ? 0x20 : 0x10;
    wire.now = t;
    s.Tick(t);
    if (Send(s, portd::kWrite, kLevel2, bit, 4, t).ok != 1 || !(wire.ports[kLevel2] & bit)) {
      t += kRoundTrip;
      continue;
    }
    ++k;
    const int64_t until = t + on_us;
    bool cut = false;
    for (;;) {
      wire.now = t;
      const int64_t next = s.Tick(t);
      if (next < 0) {
        cut = true;
        break;
      }
      if (next > until) break;
      t = next;
    }
    t = cut ? t + kRoundTrip : until;
    if (!cut && !alternate) {
      wire.now = t;
      Send(s, portd::kWrite, kLevel2, 0, 4, t);
      t += kRoundTrip;
    }
  }
  wire.now = t;
  s.LowerAll("after the program went away", t);
}

// The coil's budget against a client that asks for every raise it can get: over any 10 s
// it is powered at most half of it plus half the on-time, over any 60 s at most 30.5 s,
// never longer than the on-time at once; and the first pulse from rest is never refused.
TEST(PortWatchdog, OffTimeIsAtLeastTheOnTime) {
  constexpr int64_t kOn = portd::kDefaultOnTimeMs * kMs;
  for (const int on_ms : {1, 5, 20, 25, 50, 300, 1000}) {
    for (const bool alternate : {false, true}) {
      Wire wire;
      wire.quiet = true;
      Session s(wire.Io(), MakeBoard());
      Greedy(s, wire, on_ms * kMs, alternate, 70 * 1000 * kMs);
      const std::string what =
          std::to_string(on_ms) + " ms" + (alternate ? ", two lines alternating" : "");
      ASSERT_FALSE(wire.powered.empty()) << what;
      EXPECT_EQ(wire.powered.front().first, 0) << what;
      int64_t longest = 0;
      for (const auto& [on, off] : wire.powered) longest = std::max(longest, off - on);
      const int64_t worst10 = WorstOn(wire.powered, 10000 * kMs);
      const int64_t worst60 = WorstOn(wire.powered, 60000 * kMs);
      EXPECT_LE(longest, kOn) << what;
      EXPECT_LE(worst10, 5000 * kMs + kOn / 2) << what;
      EXPECT_LE(worst60, 30000 * kMs + kOn / 2) << what;
      // and it gets about half: the budget is no rule that starves a client.
      EXPECT_GE(worst60, 29000 * kMs) << what;
      std::printf("duty on_ms=%d alternate=%d worst10s_ms=%.1f worst60s_ms=%.1f longest_ms=%.1f\n",
                  on_ms, alternate, worst10 / 1000.0, worst60 / 1000.0, longest / 1000.0);
    }
  }
}

// The program's own patterns on both boards, with a round trip of 1 ms between it and the
// service: each line its own read-modify-write, the pulse, then the next pulse a pulse
// width of rest later by its clock, which starts after its last write came back (a click
// queued behind a pulse, AutoRun then a click, and a third for good measure).
TEST(PortWatchdog, HealthyPulseIsNeverTouched) {
  struct Board {
    uint16_t level;
    uint32_t first, second;
    int64_t width_us;
  };
  const Board boards[] = {{kLevel2, 0x10, 0x20, 300 * kMs},
                          {kLevel, 1u << 26, 1u << 28, 200 * kMs}};
  constexpr int64_t kRoundTrip = 1 * kMs;
  for (const Board& b : boards) {
    Wire wire;
    wire.ports[b.level] = 0x00400001;  // other lines, high
    Session s(wire.Io(), MakeBoard());
    Start(s);
    int64_t t = 5000 * kMs;
    const auto rmw = [&](uint32_t set, uint32_t clear) {
      const Reply read = Send(s, portd::kRead, b.level, 0, 4, t);
      t += kRoundTrip;
      const Reply write = Send(s, portd::kWrite, b.level, (read.value | set) & ~clear, 4, t);
      t += kRoundTrip;
      return read.ok == 1 && write.ok == 1;
    };
    for (int pulse = 0; pulse < 3; ++pulse) {
      EXPECT_TRUE(rmw(b.first, 0)) << pulse;
      EXPECT_TRUE(rmw(b.second, 0)) << pulse;
      EXPECT_EQ(wire.ports[b.level] & (b.first | b.second), b.first | b.second) << pulse;
      t += b.width_us;
      EXPECT_GT(s.Tick(t), t) << pulse;  // not yet the watchdog's
      EXPECT_TRUE(rmw(0, b.first)) << pulse;
      EXPECT_TRUE(rmw(0, b.second)) << pulse;
      t += b.width_us;  // the rest, then the poll's tick or the next click
    }
    EXPECT_EQ(wire.ports[b.level], 0x00400001u);
    EXPECT_TRUE(wire.said.empty()) << wire.said.front();
    EXPECT_EQ(Writes(wire).size(), 12u);
  }
}

// KR40's sense pin 22 sits in the register of its kick pins 26 and 28 and may change
// between the program's read and its write: the write is judged against what the program
// read, carried out with the sense pin as it reads then, and never refused for it. A
// change of another pin is the client's own and refused, except that a lowering in it is
// still carried out.
TEST(PortWatchdog, ALoweringIsNeverRefused) {
  constexpr uint32_t kKick = (1u << 26) | (1u << 28);
  constexpr uint32_t kSense = 1u << 22;
  Wire wire;
  Session s(wire.Io(), MakeBoard());
  Start(s);
  // The pulse's raise, the drawer springs open, the lowering with what was read before.
  uint32_t read = Send(s, portd::kRead, kLevel, 0, 4, 0).value;
  EXPECT_EQ(Send(s, portd::kWrite, kLevel, read | kKick, 4, 1 * kMs).ok, 1);
  read = Send(s, portd::kRead, kLevel, 0, 4, 300 * kMs).value;
  wire.ports[kLevel] |= kSense;  // between the program's read and its write
  EXPECT_EQ(Send(s, portd::kWrite, kLevel, read & ~kKick, 4, 301 * kMs).ok, 1);
  EXPECT_EQ(wire.ports[kLevel], kSense);  // the kick lines down, the sense pin as it is
  EXPECT_FALSE(s.Holds());
  wire.ports[kLevel] &= ~kSense;

  // The client's own change of pin 0, with a raise: refused, nothing written.
  Start(s);
  read = Send(s, portd::kRead, kLevel, 0, 4, 5000 * kMs).value;
  const size_t outs = wire.Outs();
  EXPECT_EQ(Send(s, portd::kWrite, kLevel, read | kKick | 1, 4, 5000 * kMs).ok, 0);
  EXPECT_EQ(wire.Outs(), outs);
  // With a lowering in it: the lowering alone is carried out.
  EXPECT_EQ(Send(s, portd::kWrite, kLevel, read | kKick, 4, 5001 * kMs).ok, 1);
  EXPECT_EQ(Send(s, portd::kWrite, kLevel, 1, 4, 5002 * kMs).ok, 0);
  EXPECT_EQ(wire.ports[kLevel], 0u);
  EXPECT_FALSE(s.Holds());
  // The record is written before the read of the read-modify-write, never between it and
  // the write.
  for (size_t i = 1; i < wire.transfers.size(); ++i) {
    if (wire.transfers[i].starts_with("OUT")) {
      EXPECT_TRUE(wire.transfers[i - 1].starts_with("IN 048C")) << i;
    }
  }
}

TEST(PortWatchdog, HeldBitsAreRecordedBeforeTheyRise) {
  Wire wire;
  Session s(wire.Io(), MakeBoard());
  Start(s);
  Send(s, portd::kWrite, kLevel2, 0x10, 4, 0);
  Send(s, portd::kWrite, kLevel2, 0x30, 4, 1 * kMs);
  Send(s, portd::kWrite, kLevel2, 0x00, 4, 300 * kMs);
  const char* lines =
      "coil budget_us=%012d,at_us=%019d,awake_\nGP_LVL  0x048C 0x00000000\nGP_LVL2 0x04B8 0x%08X\n"
      "GP_LVL3 0x04C8 0x00000000\n";
  char rec[3][256];
  const uint32_t held[] = {0x10, 0x30, 0x00};
  const int budget[] = {0, 1000, 300000}, at[] = {0, 1000, 300000};
  for (int i = 0; i < 3; ++i)
    std::snprintf(rec[i], sizeof rec[i], lines, budget[i], at[i], held[i]);
  // The number is how many writes had reached the ports when the record was written.
  EXPECT_EQ(wire.records,
            (std::vector<std::string>{std::string("0: ") + rec[0], std::string("1: ") + rec[1],
                                      std::string("3: ") + rec[2]}));
  // What cannot be recorded is not raised.
  Start(s);
  wire.record_fails = true;
  EXPECT_EQ(Send(s, portd::kWrite, kLevel, 0x04000000, 4, 5000 * kMs).ok, 0);
  EXPECT_EQ(wire.ports[kLevel], 0u);
  EXPECT_FALSE(s.Holds());
}

std::string RecordOf(int64_t budget, int64_t at, uint32_t lvl, uint32_t lvl2, uint32_t lvl3,
                     bool asleep = false, uint16_t lvl3_port = 0x4C8) {
  char text[256];
  std::snprintf(
      text, sizeof text,
      "coil budget_us=%012lld,at_us=%019lld,%s\nGP_LVL  0x048C 0x%08X\nGP_LVL2 0x04B8 0x%08X\n"
      "GP_LVL3 0x%04X 0x%08X\n",
      static_cast<long long>(budget), static_cast<long long>(at), asleep ? "asleep" : "awake_", lvl,
      lvl2, lvl3_port, lvl3);
  return text;
}

TEST(PortWatchdog, LowersWhatTheLastInstanceRecorded) {
  constexpr int64_t kNow = 10000 * kMs;
  struct Case {
    const char* name;
    std::string record;
    uint32_t lvl2_after;     // pin 32 is another output, high, and nobody recorded it
    int64_t first_raise_ms;  // the earliest raise the coil's budget allows afterwards
    std::vector<std::string> said;
  };
  const std::string lowered =
      "lowered GP_LVL2 bits 0x00000030 at 0x04B8 that the last instance recorded as held";
  const Case cases[] = {
      {"held for a while before the kill: the longest it may have been up",
       RecordOf(100 * kMs, kNow - 2000 * kMs, 0, 0x30, 0),
       0x01,
       980,
       {lowered}},
      {"held just now", RecordOf(0, kNow - 300 * kMs, 0, 0x30, 0), 0x01, 280, {lowered}},
      {"the budget of a clean stop, half rested",
       RecordOf(1000 * kMs, kNow - 500 * kMs, 0, 0, 0),
       0x31,
       480,
       {}},
      {"pin 32 is no kick pin: left as it is",
       RecordOf(0, kNow, 0, 0x31, 0),
       0x01,
       0,
       {"the record names bits 0x00000001 of GP_LVL2 that are no kick pins: left as they are",
        "lowered GP_LVL2 bits 0x00000030 at 0x04B8 that the last instance recorded as held"}},
      {"another base, outside the window",
       RecordOf(0, kNow, 0, 0, 0x1, false, 0x600),
       0x31,
       0,
       {"the record names bits 0x00000001 of GP_LVL3 that are no kick pins: left as they are"}},
      {"the record of the first version, no budget line",
       "GP_LVL  0x048C 0x00000000\nGP_LVL2 0x04B8 0x00000030\njunk\n",
       0x01,
       980,
       {lowered}},
  };
  for (const Case& c : cases) {
    Wire wire;
    wire.ports[kLevel2] = 0x31;
    wire.ports[0x600] = 1;
    Session s(wire.Io(), MakeBoard());
    s.LowerRecorded(c.record.data(), c.record.size(), kNow);
    EXPECT_EQ(wire.ports[kLevel2], c.lvl2_after) << c.name;
    EXPECT_EQ(wire.ports[0x600], 1u) << c.name;
    EXPECT_EQ(wire.said, c.said) << c.name;
    ASSERT_FALSE(wire.records.empty()) << c.name;
    EXPECT_NE(wire.records.back().find("GP_LVL2 0x04B8 0x00000000\n"), std::string::npos) << c.name;
    Start(s);
    wire.ports[kLevel2] &= ~0x30u;
    if (c.first_raise_ms > 0) {
      EXPECT_EQ(Send(s, portd::kWrite, kLevel2, wire.ports[kLevel2] | 0x10, 4,
                     kNow + (c.first_raise_ms - 1) * kMs)
                    .ok,
                0)
          << c.name;
    }
    EXPECT_EQ(Send(s, portd::kWrite, kLevel2, wire.ports[kLevel2] | 0x10, 4,
                   kNow + c.first_raise_ms * kMs)
                  .ok,
              1)
        << c.name;
  }
  // A record of another GPIO base inside this bridge's window: lowered where it names.
  Wire wire;
  wire.ports[0x4CC] = 0x14000000;  // GP_LVL of a bank at 0x4C0, inside the window 0x480-0x4FF
  Session s(wire.Io(), MakeBoard());
  const std::string other = "GP_LVL  0x04CC 0x14000000\n";
  s.LowerRecorded(other.data(), other.size(), 0);
  EXPECT_EQ(wire.ports[0x4CC], 0u);
  EXPECT_EQ(wire.said, (std::vector<std::string>{
                           "the record names GP_LVL at 0x04CC, another GPIO base",
                           "lowered GP_LVL bits 0x14000000 at 0x04CC that the last instance "
                           "recorded as held"}));
}

// Asleep, everything is down and no raise is allowed, for the next instance too.
TEST(PortWatchdog, NoRaiseWhileTheMachineSleeps) {
  Wire wire;
  Session s(wire.Io(), MakeBoard());
  Start(s);
  EXPECT_EQ(Send(s, portd::kWrite, kLevel2, 0x10, 4, 0).ok, 1);
  s.Sleep(10 * kMs);
  EXPECT_EQ(wire.ports[kLevel2], 0u);
  EXPECT_EQ(wire.said.back(),
            "lowered GP_LVL2 bits 0x00000030 at 0x04B8 before the machine sleeps");
  EXPECT_EQ(Send(s, portd::kWrite, kLevel2, 0x10, 4, 60000 * kMs).ok, 0);
  Wire next_wire;
  Session next(next_wire.Io(), MakeBoard());
  const std::string record = wire.records.back().substr(wire.records.back().find(": ") + 2);
  next.LowerRecorded(record.data(), record.size(), 60000 * kMs);
  EXPECT_TRUE(next.Asleep());
  Start(next);
  EXPECT_EQ(Send(next, portd::kWrite, kLevel2, 0x10, 4, 60001 * kMs).ok, 0);
  next.Wake(60002 * kMs);
  EXPECT_EQ(Send(next, portd::kWrite, kLevel2, 0x10, 4, 60003 * kMs).ok, 1);
}

TEST(PortSettings, OnTime) {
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

TEST(PortSettings, KickPins) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t lvl = 0, lvl2 = 0, lvl3 = 0;
  };
  const Case cases[] = {
      {"kick_pins=36,37\n", true, 0, 0x30, 0},
      {"kick_pins = 26, 28 # KR40\n", true, 0x14000000, 0, 0},
      {"kick_pins=0,31,32,63,64,67", true, 0x80000001, 0x80000001, 0x9},
      {"kick_pins=68\n", false},
      {"kick_pins=-1\n", false},
      {"kick_pins=36,,37\n", false},
      {"kick_pins=36 37\n", false},
      {"kick_pins=\n", false},
      {"kick_pins=36\nkick_pins=junk\n", true, 0, 0x10, 0},
      {"kick_pins=36\nkick_pins=26\n", true, 0x04000000, 0, 0},  // the last valid line
  };
  for (const Case& c : cases) {
    portd::KickMask mask{{1, 2, 3}};
    EXPECT_EQ(portd::ParseKickPins(c.text, std::strlen(c.text), &mask), c.valid) << c.text;
    const portd::KickMask want =
        c.valid ? portd::KickMask{{c.lvl, c.lvl2, c.lvl3}} : portd::KickMask{{1, 2, 3}};
    for (unsigned g = 0; g < portd::kLevelGroups; ++g) {
      EXPECT_EQ(mask.bits[g], want.bits[g]) << c.text << " group " << g;
    }
  }
  // Without a line, no kick pin at all: the board's are written by tillkick-real-board.
  EXPECT_TRUE(portd::Settings{}.kick.Empty());
  portd::Settings all;
  EXPECT_EQ(portd::ParseSettings("client_idle_ms=2500\nmax_on_ms=300\nkick_pins=37\n"
                                 "client_idle_ms=999\n",
                                 66, &all),
            unsigned{portd::kOnTimeKey | portd::kKickPinsKey | portd::kClientIdleKey});
  EXPECT_EQ(all.client_idle_ms, 2500);
  EXPECT_EQ(all.on_time_ms, 300);
  EXPECT_EQ(all.kick.bits[1], 0x20u);
}

// ---- the service itself, on a port space, a sysfs and a socket of the test's

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::string ReadFile(const fs::path& name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

class PortSpace {
 public:
  explicit PortSpace(uint32_t vendor = kIch9, uint32_t base_reg = 0x481) {
    const int fd = open("portspace.mem", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, sizeof(portd::MemSpace)), 0);
    void* p = mmap(nullptr, sizeof(portd::MemSpace), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(p, MAP_FAILED);
    s = static_cast<portd::MemSpace*>(p);
    s->magic = portd::kMemSpaceMagic;
    // The bridge as sysfs shows it: 256 bytes of configuration space.
    fs::create_directories("sysfs/bus/pci/devices/0000:00:1f.0");
    uint32_t config[64] = {};
    config[0x00 / 4] = vendor;
    config[0x48 / 4] = base_reg;
    config[0x4C / 4] = 0x10;
    std::ofstream("sysfs/bus/pci/devices/0000:00:1f.0/config", std::ios::binary)
        .write(reinterpret_cast<const char*>(config), sizeof config);
  }
  ~PortSpace() { munmap(s, sizeof(portd::MemSpace)); }
  PortSpace(const PortSpace&) = delete;
  PortSpace& operator=(const PortSpace&) = delete;

  uint32_t Word(uint16_t port) const {
    uint32_t v;
    std::memcpy(&v, &s->io[port], 4);
    return v;
  }
  void SetWord(uint16_t port, uint32_t v) { std::memcpy(&s->io[port], &v, 4); }
  std::vector<portd::MemTransfer> Transfers() const {
    const uint32_t n = __atomic_load_n(&s->log_count, __ATOMIC_ACQUIRE);
    return {s->log, s->log + std::min(n, portd::kMemLogCapacity)};
  }
  std::vector<portd::MemTransfer> WritesTo(uint16_t port) const {
    std::vector<portd::MemTransfer> out;
    for (const auto& t : Transfers()) {
      if (t.write && t.port == port) out.push_back(t);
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

// Text once file holds it, or after 3 s.
std::string WaitFor(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 300 && ReadFile(file).find(text) == std::string::npos; ++i) usleep(10000);
  return ReadFile(file);
}

// The service on ./portd.sock, its state in ./state, its standard error in NAME.err.
class Service {
 public:
  explicit Service(const std::string& name = "service", std::vector<std::string> extra = {},
                   const char* program = PORTD_MEM_SERVICE)
      : err_(fs::absolute(name + ".err")) {
    std::vector<std::string> args = {"tillkick-portd", "--listen", Socket(),
                                     "--state",        "state",    "--port-space",
                                     "portspace.mem",  "--sysfs",  "sysfs"};
    // The board's pins as tillkick-real-board writes them, unless the test has its own.
    if (std::find(extra.begin(), extra.end(), "--settings") == extra.end()) {
      if (!fs::exists("portd.conf")) {
        std::ofstream("portd.conf") << kBothBoardsLine;
        chmod("portd.conf", 0644);
      }
      args.insert(args.end(), {"--settings", "portd.conf"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    if (geteuid() == 0) {  // root gives way, as the service does: here to nobody
      args.insert(args.end(), {"--user", "nobody", "--group", "root"});
    }
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
  }
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  static std::string Socket() { return (fs::current_path() / "portd.sock").string(); }
  // Waits until it serves; false when it ended first.
  bool Serving() {
    for (int i = 0; i < 500; ++i) {
      if (Err().find("serving as uid") != std::string::npos) return true;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      usleep(10000);
    }
    return false;
  }
  int Stop(int signal = SIGTERM) {
    if (pid_ > 0) {
      kill(pid_, signal);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return Status();
  }
  int Wait() {
    if (pid_ > 0) {
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return Status();
  }
  int Status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_); }
  pid_t Pid() const { return pid_; }
  std::string Err() const { return ReadFile(err_); }
  std::string ErrWith(const std::string& text) const { return WaitFor(err_, text); }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  int status_ = 0;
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
// standard error in NAME.err. body gets a descriptor on which a byte tells the test that
// it reached a point; its result is the exit status.
class Client {
 public:
  Client(const std::string& name, const std::function<int(Library&, int)>& body,
         const std::string& socket = Service::Socket())
      : err_(name + ".err") {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      setenv("TILLKICK_PORTD_SOCKET", socket.c_str(), 1);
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
  std::string Err() const { return ReadFile(err_); }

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

const char* const kWentAway =
    "lowered GP_LVL2 bits 0x00000030 at 0x04B8 after the program went away";

TEST(PortService, KilledMidPulseTheLinesGoDownAtOnce) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("killed", RaiseAndWait);
  ASSERT_TRUE(client.Reached()) << client.Err();
  ASSERT_EQ(space.Word(kLevel2), kKickBits);
  const int64_t killed = NowUs();
  kill(client.Pid(), SIGKILL);
  EXPECT_EQ(client.Wait(), 128 + SIGKILL);
  const int64_t lowered = space.WaitLowered(kLevel2, kKickBits, killed - 1);
  ASSERT_GE(lowered, 0) << service.Err();
  EXPECT_LE(lowered - killed, 50000);
  EXPECT_EQ(space.Word(kLevel2), 0u);
  EXPECT_NE(service.ErrWith(kWentAway).find(kWentAway), std::string::npos) << service.Err();
}

// The program's own pulse, twice: each line its own read-modify-write, 300 ms up, and the
// next pulse one pulse width after the last lowering by the program's clock, as a click
// queued behind a pulse gets it. The service must not take that rest for too short.
int TwoPulsesAPulseWidthApart(Library& lib, int) {
  if (!lib.init()) return 1;
  const auto write_line = [&](uint32_t bit, bool high) {
    uint32_t v = 0;
    if (!lib.get(kLevel2, &v, 4)) return false;
    return lib.set(kLevel2, high ? v | bit : v & ~bit, 4);
  };
  for (int pulse = 0; pulse < 2; ++pulse) {
    if (pulse > 0) usleep(300000);
    if (!write_line(0x10, true) || !write_line(0x20, true)) return 10 + pulse;
    usleep(300000);
    if (!write_line(0x10, false) || !write_line(0x20, false)) return 20 + pulse;
  }
  lib.shutdown();
  return 0;
}

TEST(PortService, APulseAPulseWidthAfterTheLastIsAllowed) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("two-pulses", TwoPulsesAPulseWidthApart);
  EXPECT_EQ(client.Wait(), 0) << client.Err() << service.Err();
  EXPECT_EQ(space.Word(kLevel2), 0u);
}

// The program's death ends its session even when a child of the program keeps the
// connection open.
TEST(PortService, AChildKeepingTheConnectionDoesNotKeepTheLinesUp) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("orphan", [](Library& lib, int signals) {
    if (!lib.init()) return 1;
    lib.set(kLevel2, kKickBits, 4);
    if (fork() == 0) {  // holds the program's connection, but not the test's output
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
  ASSERT_GE(lowered, 0) << service.Err();
  EXPECT_LE(lowered - killed, 50000);
  EXPECT_NE(service.ErrWith(kWentAway).find(kWentAway), std::string::npos) << service.Err();
}

TEST(PortService, StoppedMidPulseTheLinesGoDownAfterTheOnTime) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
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
  ASSERT_EQ(during.size(), 2u) << service.Err();
  EXPECT_EQ(during[1].value & kKickBits, 0u);
  // Counted from the service's decision, a record's write before the raise reached the port.
  EXPECT_GE(during[1].time_us - raised, portd::kDefaultOnTimeMs * 1000 - 10000);
  EXPECT_LE(during[1].time_us - raised, portd::kDefaultOnTimeMs * 1000 + 50000);
  EXPECT_EQ(space.Word(kLevel2), 0u);
  EXPECT_EQ(space.WritesTo(kLevel2).size(), 3u);  // and the program's own lowering, harmless
  EXPECT_NE(service.Err().find("lowered GP_LVL2 bits 0x00000030 at 0x04B8 when the coil had used "
                               "its 1000 ms"),
            std::string::npos)
      << service.Err();
}

// A raw client of the service's socket, speaking the protocol by hand.
struct RawClient {
  RawClient() {
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, Service::Socket().c_str());
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    Reply hello{};
    connected =
        connected && recv(fd, &hello, sizeof hello, 0) == sizeof hello && hello.op == portd::kHello;
  }
  ~RawClient() { close(fd); }
  // An answer, or false when the service closed the connection.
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
  int fd = -1;
  bool connected = false;
};

// A client that stops taking its answers cannot hold the service in a send.
TEST(PortService, AClientThatDoesNotReadIsDroppedAndItsLinesLowered) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  RawClient silent;
  ASSERT_TRUE(silent.connected);
  ASSERT_TRUE(silent.Ask({portd::kStart, 0, portd::kProtocolVersion, 0}));
  ASSERT_TRUE(silent.Ask({portd::kWrite, 4, kLevel2, kKickBits}));
  ASSERT_EQ(space.Word(kLevel2), kKickBits);
  const Request read{portd::kRead, 4, kLevel2, 0};
  // Requests, never reading an answer, until the service hangs up (or 3 s pass).
  int sent = 0;
  for (const int64_t end = NowUs() + 3000 * kMs; NowUs() < end;) {
    if (send(silent.fd, &read, sizeof read, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof read) {
      ++sent;
    } else if (errno == EAGAIN) {
      usleep(1000);
    } else {
      break;
    }
  }
  const std::string said = "dropped a client that does not take its answers";
  EXPECT_NE(service.ErrWith(said).find(said), std::string::npos) << sent << "\n" << service.Err();
  const auto writes = space.WritesTo(kLevel2);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].value, 0u);
  EXPECT_LT(writes[1].time_us - writes[0].time_us, 500 * kMs);  // not the watchdog's on-time
  EXPECT_NE(service.Err().find(" after a malformed request"), std::string::npos);
  // and the service goes on serving.
  Client next("next", [](Library& lib, int) { return lib.init() ? 0 : 1; });
  EXPECT_EQ(next.Wait(), 0) << next.Err();
}

TEST(PortService, SettingsFileSetsTheOnTimeAndTheKickPins) {
  testing_support::ScratchDir dir;
  PortSpace space;
  dir.Write("portd.conf", "max_on_ms=200\nkick_pins=33\n");
  chmod("portd.conf", 0644);
  Service service("service", {"--settings", "portd.conf"});
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("settings", [](Library& lib, int signals) {
    if (!lib.init()) return 1;
    if (lib.set(kLevel2, kKickBits, 4)) return 2;  // no longer the drawer's
    if (!lib.set(kLevel2, 0x2, 4)) return 3;
    Signal(signals);
    pause();
    return 0;
  });
  ASSERT_TRUE(client.Reached()) << client.Err();
  const int64_t raised = space.WritesTo(kLevel2).back().time_us;
  const int64_t lowered = space.WaitLowered(kLevel2, 0x2, raised);
  ASSERT_GE(lowered, 0);
  EXPECT_GE(lowered - raised, 190000);
  EXPECT_LE(lowered - raised, 250000);
}

// A configuration read is answered from the bridge's file: no transfer on 0xCF8/0xCFC,
// neither at the start nor for the program.
TEST(PortService, ConfigurationReadsNeverTouchTheLatch) {
  testing_support::ScratchDir dir;
  PortSpace space(kIch9, 0x581);
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("config", [](Library& lib, int) {
    uint32_t vendor = 0, base = 0, control = 0;
    if (!lib.init()) return 1;
    if (!lib.set(0xCF8, 0x8000F800, 4) || !lib.get(0xCFC, &vendor, 4)) return 2;
    if (!lib.set(0xCF8, 0x8000F848, 4) || !lib.get(0xCFC, &base, 4)) return 3;
    if (!lib.set(0xCF8, 0x8000F84C, 4) || !lib.get(0xCFC, &control, 4)) return 4;
    return vendor == kIch9 && base == 0x581 && control == 0x10 ? 0 : 5;
  });
  EXPECT_EQ(client.Wait(), 0) << client.Err();
  for (const auto& t : space.Transfers()) {
    EXPECT_FALSE(t.port >= 0xCF8 && t.port < 0xD00) << std::hex << t.port;
  }
}

// The service's user is what the service runs as: the umask or the identity of whoever
// came first changes nothing for the next, and no file of theirs is made.
TEST(PortService, OneClientAtATimeWhateverTheUmask) {
  testing_support::ScratchDir dir;
  PortSpace space;
  const mode_t old = umask(0);
  Service service;
  const bool serving = service.Serving();
  umask(old);
  ASSERT_TRUE(serving) << service.Err();
  struct stat st {};
  ASSERT_EQ(stat(Service::Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  auto hold = [](Library& lib, int signals) {
    umask(0777);
    if (!lib.init() || !lib.set(kLevel2, kKickBits, 4)) return 1;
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
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_NE(second.Err().find("tillkick-portd: the ports are in use by another program (pid " +
                              std::to_string(first.Pid()) + ", user " + pw->pw_name + ")"),
            std::string::npos)
      << second.Err();
  // The next one is served as soon as the first one's lines are low.
  kill(first.Pid(), SIGKILL);
  first.Wait();
  Client third("third", [](Library& lib, int) {
    uint32_t v = 0;
    return lib.init() && lib.get(kLevel2, &v, 4) && v == 0 ? 0 : 1;
  });
  EXPECT_EQ(third.Wait(), 0) << third.Err();
  // A program that hangs up and comes back at once is served again.
  Client again("again", [](Library& lib, int) {
    for (int i = 0; i < 20; ++i) {
      if (!lib.init()) return 1;
      lib.shutdown();
    }
    return 0;
  });
  EXPECT_EQ(again.Wait(), 0) << again.Err();
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    EXPECT_TRUE(e.path().extension() == ".err" || e.path().filename() == "portspace.mem" ||
                e.path().filename() == "portd.sock" || e.path().filename() == "state" ||
                e.path().filename() == "sysfs" || e.path().filename() == "portd.conf")
        << e.path();
  }
}

// The service killed while a line is high: the next instance lowers it first, even
// though it reads high, and says so; a high line nobody recorded stays.
TEST(PortService, ARestartLowersTheRecordedBits) {
  testing_support::ScratchDir dir;
  PortSpace space;
  space.SetWord(kLevel2, 0x1);  // another output, high
  {
    Service first("first");
    ASSERT_TRUE(first.Serving()) << first.Err();
    Client client("client", [](Library& lib, int signals) {
      if (!lib.init() || !lib.set(kLevel2, 0x1 | kKickBits, 4)) return 1;
      Signal(signals);
      pause();
      return 0;
    });
    ASSERT_TRUE(client.Reached()) << client.Err();
    EXPECT_EQ(first.Stop(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(space.Word(kLevel2), 0x31u);
    EXPECT_NE(ReadFile("state/held").find("GP_LVL2 0x04B8 0x00000030"), std::string::npos)
        << ReadFile("state/held");
  }
  Service second("second");
  ASSERT_TRUE(second.Serving()) << second.Err();
  EXPECT_EQ(space.Word(kLevel2), 0x1u);
  EXPECT_NE(second.Err().find("lowered GP_LVL2 bits 0x00000030 at 0x04B8 that the last instance "
                              "recorded as held"),
            std::string::npos)
      << second.Err();
  EXPECT_NE(ReadFile("state/held").find("GP_LVL2 0x04B8 0x00000000"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat("state/held", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST(PortService, RefusesToStartBesideAKernelDriver) {
  struct Case {
    std::vector<std::string> entries;
    bool starts;
  };
  const Case cases[] = {
      {{}, true},
      {{"bind", "unbind", "uevent", "module"}, true},  // loaded, bound to nothing
      {{"bind", "unbind", "uevent", "gpio_ich.1"}, false},
  };
  for (const Case& c : cases) {
    testing_support::ScratchDir dir;
    PortSpace space;
    fs::create_directories("sysfs/bus/platform/drivers/gpio_ich");
    for (const auto& e : c.entries) dir.Write("sysfs/bus/platform/drivers/gpio_ich/" + e, "");
    Service service;
    EXPECT_EQ(service.Serving(), c.starts) << service.Err();
    if (!c.starts) {
      EXPECT_EQ(service.Status(), 1);
      EXPECT_NE(service.Err().find("the kernel driver gpio_ich drives the GPIO block (gpio_ich.1)"),
                std::string::npos)
          << service.Err();
      EXPECT_NE(service.Err().find("echo gpio_ich.1 > /sys/bus/platform/drivers/gpio_ich/unbind"),
                std::string::npos)
          << service.Err();
      EXPECT_TRUE(space.Transfers().empty());
    }
  }
}

TEST(PortService, LibraryRefusesWhatItRefusedBefore) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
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
    const pid_t child = fork();  // nor a child of the program, whose thread it copies
    if (child == 0) _exit(lib.get(0xCFC, &v, 4) ? 1 : 0);
    int status = -1;
    if (waitpid(child, &status, 0) != child || status != 0) return 8;
    lib.shutdown();
    lib.shutdown();  // a second does nothing
    if (lib.get(0xCFC, &v, 4) || lib.set(kLevel2, 0, 4)) return 9;
    return 0;
  });
  EXPECT_EQ(client.Wait(), 0) << "1 before init, 2 init, 3 bridge, 4 size, 5 narrowed, 6 grant, "
                                 "7 level, 8 thread or child, 9 after shutdown\n"
                              << client.Err();
}

TEST(PortService, UnreachableServiceFailsInitWithTheReason) {
  testing_support::ScratchDir dir;
  PortSpace space;
  // A socket nobody listens on, and one the caller may not open.
  const int dead = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir.Path() / "dead.sock").c_str());
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(dead);
  {
    Service closed("closed");
    ASSERT_TRUE(closed.Serving()) << closed.Err();
    ASSERT_EQ(chmod(Service::Socket().c_str(), 0), 0);
    struct Case {
      std::string socket;
      std::string says;
    };
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string see = " (see systemctl status tillkick-portd.socket)";
    const Case cases[] = {
        {(dir.Path() / "missing.sock").string(),
         "tillkick-portd: the port service is not there at " +
             (dir.Path() / "missing.sock").string() + see},
        {(dir.Path() / "dead.sock").string(), "tillkick-portd: the port service is not there at " +
                                                  (dir.Path() / "dead.sock").string() + see},
        {Service::Socket(), std::string("tillkick-portd: permission denied (is ") + pw->pw_name +
                                " in the group tillkick?)"},
    };
    for (const Case& c : cases) {
      if (getuid() == 0 && c.says.find("permission") != std::string::npos) continue;
      Client client(
          "unreachable", [](Library& lib, int) { return lib.init() ? 1 : 0; }, c.socket);
      EXPECT_EQ(client.Wait(), 0) << c.socket;
      EXPECT_NE(client.Err().find(c.says), std::string::npos) << client.Err();
    }
  }
  // Without the ports the service does not start at all.
  space.s->deny_ports = 1;
  Service denied("denied");
  EXPECT_FALSE(denied.Serving());
  EXPECT_EQ(denied.Status(), 1);
  EXPECT_NE(denied.Err().find("tillkick-portd: the kernel refused the ports 0x0480-0x04FF: "
                              "Operation not permitted"),
            std::string::npos)
      << denied.Err();
}

TEST(PortService, MalformedRequestClosesTheConnectionAndLowersTheLines) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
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
      {"second start", req(portd::kStart, 0, portd::kProtocolVersion, 0), true},
      {"allow after start", req(portd::kAllow, 0, 0xCF8, 0xCFF), true},
      {"read before start", req(portd::kRead, 4, 0xCFC, 0), false},
      {"allow past port space", req(portd::kAllow, 0, 0xCF8, 0x10000), false},
      {"allow backwards", req(portd::kAllow, 0, 0xCFF, 0xCF8), false},
      {"start with a list flag of 2", req(portd::kStart, 0, 0, 2), false},
  };
  int64_t off_until = 0;
  for (const Case& c : cases) {
    RawClient raw;
    ASSERT_TRUE(raw.connected) << c.name << "\n" << service.Err();
    int64_t raised_at = 0;
    if (c.after_start) {
      // Each raise once the line has been down as long as it was last up.
      const int64_t wait = off_until - NowUs();
      if (wait > 0) usleep(static_cast<useconds_t>(wait));
      ASSERT_TRUE(raw.Ask({portd::kStart, 0, portd::kProtocolVersion, 0})) << service.Err();
      Reply r{};
      ASSERT_TRUE(raw.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
      ASSERT_EQ(r.ok, 1) << c.name;
      raised_at = NowUs();
      ASSERT_EQ(space.Word(kLevel2), kKickBits);
    }
    EXPECT_FALSE(raw.Ask(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_EQ(space.Word(kLevel2), 0u) << c.name;
    if (c.after_start) off_until = 2 * NowUs() - raised_at + kMs;
  }
  EXPECT_NE(service.Err().find("refused a malformed request"), std::string::npos) << service.Err();
  // Too many ranges.
  RawClient raw;
  for (unsigned i = 0; i < portd::kMaxAllowRanges; ++i) {
    ASSERT_TRUE(raw.Ask({portd::kAllow, 0, static_cast<uint16_t>(2 * i), 2 * i}));
  }
  EXPECT_FALSE(raw.Ask({portd::kAllow, 0, 0x1000, 0x1000}));
  EXPECT_EQ(kill(service.Pid(), 0), 0);  // it goes on
}

// Started as a socket unit starts it: a listening packet socket on fd 3, LISTEN_PID and
// LISTEN_FDS; with nothing to do it ends after its quiet time. Anything else on fd 3, or
// no socket at all, and it does not start.
TEST(PortService, SocketActivation) {
  testing_support::ScratchDir dir;
  PortSpace space;
  struct Case {
    int type;
    bool listening;
    const char* fds;
    const char* says;  // nullptr: serves
  };
  const Case cases[] = {
      {SOCK_SEQPACKET, true, "1", nullptr},
      {SOCK_STREAM, true, "1", "fd 3 is not a listening local packet socket"},
      {SOCK_SEQPACKET, false, "1", "fd 3 is not a listening local packet socket"},
      {SOCK_SEQPACKET, true, "2", "LISTEN_FDS=2: one socket expected"},
      {-1, false, nullptr, "start it through tillkick-portd.socket, or as root with --listen"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir.Path() / "activated.sock").string();
    unlink(path.c_str());
    int fd = -1;
    if (c.type >= 0) {
      fd = socket(AF_UNIX, c.type, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, path.c_str());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      if (c.listening) {
        ASSERT_EQ(listen(fd, 4), 0);
      }
    }
    const pid_t pid = fork();
    if (pid == 0) {
      const int err = open("activated.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      if (fd >= 0) dup2(fd, 3);
      if (c.fds) {
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("LISTEN_FDS", c.fds, 1);
      }
      execl(PORTD_MEM_SERVICE, "tillkick-portd", "--state", "state", "--port-space",
            "portspace.mem", "--sysfs", "sysfs", "--idle-exit", "300", "--user", "nobody",
            "--group", "root", "--settings", "portd.conf", nullptr);
      _exit(127);
    }
    if (fd >= 0) close(fd);
    if (!c.says) {
      ASSERT_NE(WaitFor("activated.err", "serving").find("serving"), std::string::npos);
      Client client(
          "activated", [](Library& lib, int) { return lib.init() ? 0 : 1; }, path);
      EXPECT_EQ(client.Wait(), 0) << client.Err();
    }
    int status = 0;
    const int64_t t0 = NowUs();
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    const std::string err = ReadFile("activated.err");
    if (c.says) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << err;
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
      EXPECT_NE(err.find("ending after a quiet while, nothing held"), std::string::npos) << err;
      EXPECT_GE(NowUs() - t0, 100 * kMs);  // after the client, not at once
    }
  }
}

// What /proc says of the serving process: no capability in any set, no new privileges,
// the root as its directory, a session of its own, and, started by root, another user.
TEST(PortService, HoldsNoCapability) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  const std::string proc = "/proc/" + std::to_string(service.Pid());
  std::ifstream status(proc + "/status");
  int fields = 0;
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key == "CapInh:" || key == "CapAmb:" || key == "CapPrm:" || key == "CapEff:" ||
        (key == "CapBnd:" && geteuid() == 0)) {  // only root may empty the bounding set
      EXPECT_EQ(std::stoull(value, nullptr, 16), 0u) << line;
      ++fields;
    } else if (key == "NoNewPrivs:") {
      EXPECT_EQ(value, "1");
      ++fields;
    }
  }
  EXPECT_EQ(fields, geteuid() == 0 ? 6 : 5);
  struct stat st {};
  ASSERT_EQ(stat(proc.c_str(), &st), 0);
  const passwd* nobody = getpwnam("nobody");
  EXPECT_EQ(st.st_uid, geteuid() == 0 && nobody ? nobody->pw_uid : geteuid());
  EXPECT_NE(getsid(service.Pid()), getsid(0));
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
}

// The service run to its end with the test's options: its exit status, standard output
// and standard error.
struct Ran {
  int status;
  std::string out, err;
};
Ran RunService(std::vector<std::string> args) {
  args.insert(args.begin(), "tillkick-portd");
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("run.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(PORTD_MEM_SERVICE, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile("run.out"),
          ReadFile("run.err")};
}

// The options of the tests' service, for a run of the service's other modes.
std::vector<std::string> MemOptions(std::vector<std::string> more = {}) {
  std::vector<std::string> o = {"--state", "state", "--port-space", "portspace.mem",
                                "--sysfs", "sysfs", "--settings",   "portd.conf"};
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

// A raw client that raises the KR50 kick lines and stays; true once they are up.
bool RawRaise(RawClient& raw, uint32_t bits = kKickBits) {
  Reply r{};
  return raw.connected && raw.Ask({portd::kStart, 0, portd::kProtocolVersion, 0}) &&
         raw.Ask({portd::kWrite, 4, kLevel2, bits}, &r) && r.ok == 1;
}

// A wrong option ends the service before anything is touched: no state folder, no
// socket, no port transfer; --help and --version answer on standard output.
TEST(PortService, OptionsAreReadBeforeAnythingIsTouched) {
  testing_support::ScratchDir dir;
  PortSpace space;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string usage = "usage: tillkick-portd [--listen PATH] [--state DIR] [--idle-exit MS]";
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, std::string("tillkick-portd ") + TILLKICK_VERSION + "\n", ""},
      {{"--bogus"}, 2, "", "tillkick-portd: unknown option --bogus\n" + usage},
      {{"--listen"}, 2, "", "tillkick-portd: --listen needs a value\n" + usage},
      {{"--idle-exit", "soon"}, 2, "", "tillkick-portd: --idle-exit soon: milliseconds\n" + usage},
      {{"--lower", "--sleep"}, 2, "", "one of --lower, --sleep and --wake at most"},
      {{"--lower", "--listen", "x.sock"}, 2, "", "--listen and --idle-exit are for serving"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "portd.sock", "--state", "state"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args[0] == "--lower") args = c.args;
    const Ran ran = RunService(args);
    EXPECT_EQ(ran.status, c.status) << c.args[0] << ran.err;
    EXPECT_EQ(ran.out.find(c.out), 0u) << c.args[0] << ": " << ran.out;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << c.args[0] << ": " << ran.err;
    EXPECT_FALSE(fs::exists("state")) << c.args[0];
    EXPECT_FALSE(fs::exists("portd.sock")) << c.args[0];
  }
  EXPECT_TRUE(space.Transfers().empty());
}

// One instance per state folder: a second says which holds it and ends, touching nothing.
TEST(PortService, ASecondInstanceOnTheSameStateEnds) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service first;
  ASSERT_TRUE(first.Serving()) << first.Err();
  RawClient raw;
  ASSERT_TRUE(RawRaise(raw));
  const size_t transfers = space.Transfers().size();
  const Ran second = RunService(MemOptions({"--listen", (dir.Path() / "second.sock").string()}));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("tillkick-portd: another instance (pid " + std::to_string(first.Pid()) +
                            ") serves from state"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(space.Transfers().size(), transfers);
  EXPECT_EQ(space.Word(kLevel2), kKickBits);
  EXPECT_NE(ReadFile("state/held").find("GP_LVL2 0x04B8 0x00000030"), std::string::npos);
}

// A clean stop keeps the coil's budget: the next instance refuses a raise until the coil
// has rested as long as it was up.
TEST(PortService, ARestartKeepsTheOffTime) {
  testing_support::ScratchDir dir;
  PortSpace space;
  int64_t lowered = 0;
  {
    Service first("first");
    ASSERT_TRUE(first.Serving()) << first.Err();
    RawClient raw;
    ASSERT_TRUE(RawRaise(raw));
    lowered = space.WaitLowered(kLevel2, kKickBits, 0);  // the watchdog's, after 1000 ms
    ASSERT_GT(lowered, 0);
    EXPECT_EQ(first.Stop(SIGTERM), 0);
  }
  Service second("second");
  ASSERT_TRUE(second.Serving()) << second.Err();
  RawClient early;
  Reply r{};
  ASSERT_TRUE(early.Ask({portd::kStart, 0, portd::kProtocolVersion, 0}));
  ASSERT_TRUE(early.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
  ASSERT_LT(NowUs() - lowered, 900 * kMs);
  EXPECT_EQ(r.ok, 0) << "a raise " << (NowUs() - lowered) / 1000 << " ms after a 1000 ms pulse";
  usleep(static_cast<useconds_t>(std::max<int64_t>(0, lowered + 1000 * kMs - NowUs())));
  ASSERT_TRUE(early.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
  EXPECT_EQ(r.ok, 1);
}

// A client that holds the connection without a request is hung up on after the bound,
// its lines lowered, and the station's program is served.
TEST(PortService, ASilentClientIsHungUpOn) {
  testing_support::ScratchDir dir;
  PortSpace space;
  dir.Write("portd.conf", std::string(kBothBoardsLine) + "client_idle_ms=1000\nmax_on_ms=3000\n");
  chmod("portd.conf", 0644);
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  EXPECT_NE(service.Err().find("silent clients 1000 ms"), std::string::npos) << service.Err();
  RawClient silent;
  ASSERT_TRUE(RawRaise(silent));
  const int64_t raised = NowUs();
  const int64_t lowered = space.WaitLowered(kLevel2, kKickBits, raised - 1);
  ASSERT_GT(lowered, 0);
  EXPECT_GE(lowered - raised, 950 * kMs);  // the watchdog would wait 3000 ms
  EXPECT_LE(lowered - raised, 1200 * kMs);
  EXPECT_NE(service.ErrWith("hung up on a client silent for 1000 ms").find("silent for 1000 ms"),
            std::string::npos);
  EXPECT_NE(service.ErrWith("after the program fell silent")
                .find("at 0x04B8 after the program fell silent"),
            std::string::npos);
  Client station("station", [](Library& lib, int) { return lib.init() ? 0 : 1; });
  EXPECT_EQ(station.Wait(), 0) << station.Err();
  // A client that keeps asking is not hung up on.
  Client poller("poller", [](Library& lib, int) {
    if (!lib.init()) return 1;
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
      usleep(200 * 1000);
      if (!lib.get(kLevel, &v, 4)) return 2;
    }
    return 0;
  });
  EXPECT_EQ(poller.Wait(), 0) << poller.Err();
}

// A service whose listen queue is full takes no connection: the library gives up within
// its bound and says so, whatever the service does.
TEST(PortService, AFullListenQueueFailsInitWithinTheBound) {
  testing_support::ScratchDir dir;
  const std::string path = (dir.Path() / "full.sock").string();
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
  }
  const int64_t t0 = NowUs();
  Client client(
      "full", [](Library& lib, int) { return lib.init() ? 1 : 0; }, path);
  EXPECT_EQ(client.Wait(), 0);
  const int64_t took = NowUs() - t0;
  EXPECT_GE(took, 4900 * kMs);
  EXPECT_LE(took, 6500 * kMs);
  EXPECT_NE(
      client.Err().find("tillkick-portd: the port service did not take the connection in 5 s"),
      std::string::npos)
      << client.Err();
  for (int fd : queued) close(fd);
  close(listener);
}

// The hello carries the protocol's version, and each side refuses another with a word.
TEST(PortService, AnotherProtocolVersionIsRefusedOnBothSides) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  RawClient old;
  ASSERT_TRUE(old.connected);
  EXPECT_FALSE(old.Ask({portd::kStart, 0, 1, 0}));
  EXPECT_NE(service.ErrWith("refused a client of protocol 1")
                .find("refused a client of protocol 1: this service speaks protocol 2"),
            std::string::npos)
      << service.Err();
  // A service of another version, as the library meets it.
  const std::string path = (dir.Path() / "other.sock").string();
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::thread other([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    const Reply hello{1, portd::kHello, 0, 3};
    (void)!send(fd, &hello, sizeof hello, MSG_NOSIGNAL);
    char c;
    (void)!recv(fd, &c, 1, 0);
    close(fd);
  });
  Client client(
      "other", [](Library& lib, int) { return lib.init() ? 1 : 0; }, path);
  EXPECT_EQ(client.Wait(), 0);
  other.join();
  close(listener);
  EXPECT_NE(client.Err().find("tillkick-portd: the port service speaks protocol 3, this library 2"),
            std::string::npos)
      << client.Err();
}

// A start that dies at any step, as a kill there would, loses nothing of the record: what
// the instance before it held goes down, by that start when it got as far as the lowering,
// else by the next.
TEST(PortService, AStartThatDiesAnywhereStillLowers) {
  struct Case {
    const char* step;
    bool lowered_by_it;
  };
  const Case cases[] = {
      {"lock", false}, {"record", false}, {"ports", false}, {"lowered", true}, {"drop", true}};
  for (const Case& c : cases) {
    testing_support::ScratchDir dir;
    PortSpace space;
    {
      Service first("first");
      ASSERT_TRUE(first.Serving()) << first.Err();
      RawClient raw;
      ASSERT_TRUE(RawRaise(raw));
      first.Stop(SIGKILL);
    }
    ASSERT_EQ(space.Word(kLevel2), kKickBits);
    Service dying("dying", {"--die-at", c.step});
    EXPECT_EQ(dying.Wait(), 128 + SIGKILL) << c.step << dying.Err();
    EXPECT_EQ(space.Word(kLevel2), c.lowered_by_it ? 0u : kKickBits) << c.step;
    EXPECT_NE(
        ReadFile("state/held")
            .find(c.lowered_by_it ? "GP_LVL2 0x04B8 0x00000000" : "GP_LVL2 0x04B8 0x00000030"),
        std::string::npos)
        << c.step << ": " << ReadFile("state/held");
    Service next("next");
    ASSERT_TRUE(next.Serving()) << c.step << next.Err();
    EXPECT_EQ(space.Word(kLevel2), 0u) << c.step;
  }
}

// The unit's restart semantics by hand: the service killed at some moment of a pulse, five
// times in about two seconds, each time followed by what systemd runs then (ExecStopPost=
// tillkick-portd --lower, then the start again): the lines are down within 200 ms of each
// kill, and the service serves afterwards.
TEST(PortService, AKillLoopNeverLeavesALineUp) {
  testing_support::ScratchDir dir;
  PortSpace space;
  std::vector<int64_t> latencies;
  const int64_t t0 = NowUs();
  for (int kill_no = 0; kill_no < 5; ++kill_no) {
    Service service("loop" + std::to_string(kill_no));
    ASSERT_TRUE(service.Serving()) << service.Err();
    RawClient raw;
    ASSERT_TRUE(raw.Ask({portd::kStart, 0, portd::kProtocolVersion, 0}));
    Reply r{};
    // At once, or after the coil's rest from the pulse before.
    for (int i = 0; i < 100 && r.ok != 1; ++i) {
      if (i) usleep(5 * 1000);
      ASSERT_TRUE(raw.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
    }
    ASSERT_EQ(r.ok, 1) << kill_no << service.Err();
    usleep(static_cast<useconds_t>(kill_no * 20 * 1000));  // somewhere in the pulse
    const int64_t killed = NowUs();
    service.Stop(SIGKILL);
    const Ran lower = RunService(MemOptions({"--lower"}));
    ASSERT_EQ(lower.status, 0) << lower.err;
    latencies.push_back(space.WaitLowered(kLevel2, kKickBits, killed) - killed);
    EXPECT_NE(lower.err.find("that the last instance recorded as held"), std::string::npos)
        << lower.err;
  }
  const int64_t took = NowUs() - t0;
  Service last("last");
  ASSERT_TRUE(last.Serving()) << last.Err();
  Client client("after", [](Library& lib, int) { return lib.init() ? 0 : 1; });
  EXPECT_EQ(client.Wait(), 0) << client.Err();
  std::sort(latencies.begin(), latencies.end());
  ASSERT_EQ(latencies.size(), 5u);
  // The figure (200 ms at most on a board) is the benchmark's; here only that it happens.
  for (int64_t l : latencies) {
    EXPECT_GE(l, 0);
    EXPECT_LE(l, 2000 * kMs);
  }
  std::printf("kill_loop kills=5 seconds=%.2f lowered_ms=%.2f,%.2f,%.2f,%.2f,%.2f\n", took / 1e6,
              latencies[0] / 1000.0, latencies[1] / 1000.0, latencies[2] / 1000.0,
              latencies[3] / 1000.0, latencies[4] / 1000.0);
}

// The sleep hook's --sleep and --wake: with an instance serving they tell it, and it
// lowers everything and refuses raises until the wake; with none they keep that in the
// record for the next.
TEST(PortService, NoRaiseFromTheSleepHookUntilTheWake) {
  testing_support::ScratchDir dir;
  PortSpace space;
  {
    Service service;
    ASSERT_TRUE(service.Serving()) << service.Err();
    RawClient raw;
    ASSERT_TRUE(RawRaise(raw));
    const Ran sleep = RunService(MemOptions({"--sleep"}));
    EXPECT_EQ(sleep.status, 0) << sleep.err;
    EXPECT_EQ(space.Word(kLevel2), 0u);  // down when --sleep returns
    EXPECT_NE(service.Err().find("lowered GP_LVL2 bits 0x00000030 at 0x04B8 before the machine "
                                 "sleeps"),
              std::string::npos)
        << service.Err();
    Reply r{};
    ASSERT_TRUE(raw.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(RunService(MemOptions({"--wake"})).status, 0);
    usleep(50 * 1000);  // the coil's rest after its short pulse
    ASSERT_TRUE(raw.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
    EXPECT_EQ(r.ok, 1);
  }
  // None serving: the record keeps it.
  EXPECT_EQ(RunService(MemOptions({"--sleep"})).status, 0);
  {
    Service asleep("asleep");
    ASSERT_TRUE(asleep.Serving()) << asleep.Err();
    EXPECT_NE(asleep.Err().find(", asleep; serving"), std::string::npos) << asleep.Err();
    RawClient raw;
    EXPECT_FALSE(RawRaise(raw));
  }
  EXPECT_EQ(RunService(MemOptions({"--wake"})).status, 0);
  Service awake("awake");
  ASSERT_TRUE(awake.Serving()) << awake.Err();
  RawClient raw;
  EXPECT_TRUE(RawRaise(raw));
}

// The settings file is read whole and only as a file of root's: a symbolic link or one
// larger than a settings file is refused with a word, and the narrowest default holds.
TEST(PortService, SettingsThatAreNoFileOfTheirOwnAreRefused) {
  struct Case {
    const char* name;
    std::function<void(testing_support::ScratchDir&)> make;
    const char* says;
    uint32_t kick2;
  };
  const Case cases[] = {
      {"a symbolic link",
       [](testing_support::ScratchDir& d) {
         d.Write("real.conf", kBothBoardsLine);
         fs::create_symlink("real.conf", "portd.conf");
       },
       "portd.conf is a symbolic link: ignored", 0},
      {"too large",
       [](testing_support::ScratchDir& d) {
         d.Write("portd.conf", std::string(20000, '#') + "\n" + kBothBoardsLine);
         chmod("portd.conf", 0644);
       },
       "portd.conf is ignored: larger than 16384 bytes", 0},
      {"a long file read whole",
       [](testing_support::ScratchDir& d) {
         d.Write("portd.conf", std::string(12000, '#') + "\n" + kBothBoardsLine);
         chmod("portd.conf", 0644);
       },
       nullptr, 0x30},
      {"none at all", [](testing_support::ScratchDir&) {},
       "no kick pins: nothing may be raised until kick_pins in portd.conf names the board's (or "
       "tillkick-real-board enable kr50|kr40 does)",
       0},
  };
  for (const Case& c : cases) {
    testing_support::ScratchDir dir;
    PortSpace space;
    c.make(dir);
    Service service("service", {"--settings", "portd.conf"});
    ASSERT_TRUE(service.Serving()) << c.name << service.Err();
    if (c.says) {
      EXPECT_NE(service.Err().find(c.says), std::string::npos) << c.name << service.Err();
    }
    char bits[32];
    std::snprintf(bits, sizeof bits, "kick bits 0x%08X 0x%08X", c.kick2 ? 0x14000000 : 0, c.kick2);
    EXPECT_NE(service.Err().find(bits), std::string::npos) << c.name << service.Err();
  }
}

// --listen makes the socket's folder 0755 whatever the umask, so that members reach it.
TEST(PortService, TheListenFolderIsOpenToMembersWhateverTheUmask) {
  testing_support::ScratchDir dir;
  PortSpace space;
  const mode_t old = umask(0077);
  const std::string socket = (dir.Path() / "run" / "portd.sock").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open("listen.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, STDERR_FILENO);
    std::vector<std::string> args = MemOptions({"--listen", socket});
    args.insert(args.begin(), "tillkick-portd");
    if (geteuid() == 0) args.insert(args.end(), {"--user", "nobody", "--group", "root"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(PORTD_MEM_SERVICE, argv.data());
    _exit(127);
  }
  umask(old);
  const std::string err = WaitFor("listen.err", "serving");
  struct stat st {};
  ASSERT_EQ(stat((dir.Path() / "run").c_str(), &st), 0) << err;
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
}

}  // namespace
