// The port service's rules and its watchdog, the session alone in virtual time, on a port
// space that records what reaches it: what a client may do, the coil's budget, the record
// of held bits, the settings. No port and no system call.
#include "drivers/portd/session.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "drivers/portd/portd_protocol.h"
#include "drivers/portd/settings.h"
#include "tests/portd/board.h"

namespace {

using namespace portd_test;
using portd::Reply;
using portd::Request;
using portd::Session;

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
  portd::SessionIo Io() { return {this, In, Out, Config, Record, Say}; }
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
      const size_t outs = wire.Outs();
      EXPECT_EQ(Send(s, portd::kWrite, kLevel2, wire.ports[kLevel2] | 0x10, 4,
                     kNow + (c.first_raise_ms - 1) * kMs)
                    .ok,
                0)
          << c.name;
      EXPECT_EQ(wire.Outs(), outs) << c.name;  // refused: nothing written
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

}  // namespace
