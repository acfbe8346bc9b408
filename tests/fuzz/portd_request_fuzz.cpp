// Feeds any bytes to the port service's session as a run of requests, clock steps and
// clients going away (the next one takes over), on a port space of its own, and checks
// every transfer against its own reading of the README's rules (it shares no code with the
// session):
// - a request of the wrong length, an unknown kind, a size other than 1, 2 or 4, a value
//   wider than its size, a read with a value, anything out of order closes the connection,
//   and nothing else does;
// - nothing ever reaches 0xCF8-0xCFF: configuration reads are answered from the bridge's
//   file, after one of the three addresses;
// - an answered transfer reached exactly the port asked for, and only if the rules, the
//   kick-bit mask, the coil's budget and the program's allow list all hold it; a write is
//   judged against what the client last read of that register, and one that changes
//   another bit is refused but for the kick bits it lowers, which are lowered whatever;
//   a refused one wrote nothing else;
// - a bit is in the record of held bits before it rises;
// - the coil (any kick bit held) is one load: its budget fills while it is up and drains
//   while it is down, never below zero; it rises from rest only with at most 20 ms of it
//   spent; the session's own writes only lower kick bits of registers that hold one, all
//   of them, and only once the budget is spent; after each clock step the coil is not
//   up with its budget spent; after each client nothing raised is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "drivers/portd/portd_protocol.h"
#include "drivers/portd/session.h"

namespace {

[[noreturn]] void Fail(const char* what, unsigned a = 0, unsigned b = 0) {
  std::fprintf(stderr, "portd_request_fuzz: %s (%#x, %#x)\n", what, a, b);
  std::abort();
}

// The board: the bridge's configuration file, bytes for every port, the record.
struct Board {
  uint32_t vendor_device = 0, gpio_base_reg = 0;
  uint8_t io[0x10000] = {};
  struct Transfer {
    bool write;
    uint16_t port;
    uint32_t value;
    uint8_t size;
  };
  std::vector<Transfer> seen;
  // Each record as written, with how many transfers had been seen by then.
  std::vector<std::pair<size_t, std::string>> records;

  uint32_t Word(uint16_t port) const {
    uint32_t v = 0;
    for (unsigned i = 0; i < 4 && port + i < 0x10000; ++i) v |= uint32_t{io[port + i]} << (8 * i);
    return v;
  }
  void SetWord(uint16_t port, uint32_t v, uint8_t size) {
    for (unsigned i = 0; i < size && port + i < 0x10000; ++i) io[port + i] = uint8_t(v >> (8 * i));
  }
  static uint32_t In(void* c, uint16_t port, uint8_t size) {
    auto* b = static_cast<Board*>(c);
    uint32_t v = b->Word(port);
    if (size < 4) v &= (1u << (8 * size)) - 1;
    b->seen.push_back({false, port, v, size});
    return v;
  }
  static void Out(void* c, uint16_t port, uint32_t value, uint8_t size) {
    auto* b = static_cast<Board*>(c);
    b->seen.push_back({true, port, value, size});
    b->SetWord(port, value, size);
  }
  static bool Config(void* c, uint32_t offset, uint8_t size, uint32_t* value) {
    auto* b = static_cast<Board*>(c);
    const uint32_t word = offset == 0x00   ? b->vendor_device
                          : offset == 0x48 ? b->gpio_base_reg
                          : offset == 0x4C ? 0x10u
                                           : 0u;
    *value = size == 4 ? word : word & ((1u << (8 * size)) - 1);
    return true;
  }
  static bool Record(void* c, const char* text, size_t length) {
    auto* b = static_cast<Board*>(c);
    b->records.push_back({b->seen.size(), std::string(text, length)});
    return true;
  }
  static void Say(void*, const char*) {}
};

// The rules, as the README's table states them.
struct Rules {
  uint32_t window_first = 0, window_end = 0;
  struct Level {
    uint16_t port;
    const char* name;
    uint32_t kick;
  };
  std::vector<Level> levels;

  Rules(uint32_t vendor_device, uint32_t reg) {
    // No base, or one whose window would reach the legacy ports below 0x100.
    if ((vendor_device & 0xFFFF) != 0x8086 || (reg & 0xFF80) == 0 || (reg & 0xFFC0) < 0x100) {
      return;
    }
    window_first = reg & 0xFFC0;  // one window, never both bases
    window_end = window_first + 0x80 > 0x10000 ? 0x10000 : window_first + 0x80;
    const Level all[] = {
        {0x0C, "GP_LVL", 0x14000000}, {0x38, "GP_LVL2", 0x30}, {0x48, "GP_LVL3", 0}};
    for (const Level& l : all) {
      const uint32_t port = window_first + l.port;
      const bool on_pair = port < 0xD00 && 0xCF8 < port + 4;  // the pair's rules win
      if (port + 4 <= window_end && !on_pair) levels.push_back({uint16_t(port), l.name, l.kick});
    }
  }
  const Level* LevelAt(uint32_t port) const {
    for (const Level& l : levels) {
      if (l.port == port) return &l;
    }
    return nullptr;
  }
  bool InWindow(uint32_t port, uint32_t size) const {
    const bool on_pair = port < 0xD00 && 0xCF8 < port + size;
    return window_first <= port && port + size <= window_end && !on_pair;
  }
};

// The allowance of a raise from rest, a copy of the service's: the oracle shares no code
// with it.
constexpr int64_t kBurst = 20000;

struct Held {
  uint16_t port;
  uint32_t bits = 0;
  bool known = false;  // the client read or wrote it since it connected
  uint32_t answered = 0;
  Held(uint16_t p) : port(p) {}
};

// The coil's budget, kept eagerly at every change of what is held.
struct Coil {
  int64_t budget = 0, at = 0;
  void Advance(int64_t now, bool up) {
    const int64_t dt = now - at;
    at = now;
    budget = up ? budget + dt : (budget > dt ? budget - dt : 0);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 10) return 0;
  static Board board;
  board = Board{};
  uint32_t head[2];
  std::memcpy(head, data, 8);
  board.vendor_device = (data[8] & 1) ? 0x29188086u : head[0];
  board.gpio_base_reg = head[1];
  const int on_time_ms = portd::kMinOnTimeMs + data[9] * 20;
  data += 10;
  size -= 10;
  const Rules rules(board.vendor_device, board.gpio_base_reg);
  // Other outputs of the board, high before the program starts, and a kick line too.
  for (const Rules::Level& l : rules.levels) board.SetWord(l.port, 0x01000021, 4);
  std::vector<Held> held;
  for (const Rules::Level& l : rules.levels) held.emplace_back(l.port);
  auto held_at = [&](uint32_t port) -> Held* {
    for (Held& h : held) {
      if (h.port == port) return &h;
    }
    return nullptr;
  };

  portd::Session session(
      {&board, Board::In, Board::Out, Board::Config, Board::Record, Board::Say},
      {board.vendor_device, board.gpio_base_reg, on_time_ms, {{0x14000000, 0x30, 0}}});
  int64_t now = 0;
  const int64_t on_us = int64_t{on_time_ms} * 1000;
  bool started = false, limited = false, addressed = false;
  uint32_t offset = 0;
  std::vector<std::pair<uint32_t, uint32_t>> allow;
  Coil coil;
  const auto up = [&] {
    for (const Held& h : held) {
      if (h.bits) return true;
    }
    return false;
  };

  // The session's own writes: each lowers only bits raised and not lowered, and, unless
  // the client went away, all of them and only once the coil's budget is spent.
  auto check_own = [&](size_t from, bool all_due) {
    bool lowered_any = false;
    const bool spent = coil.budget >= on_us;
    for (size_t i = from; i < board.seen.size(); ++i) {
      const Board::Transfer& t = board.seen[i];
      if (!t.write) continue;
      Held* h = held_at(t.port);
      if (!h || t.size != 4 || i == 0 || board.seen[i - 1].write ||
          board.seen[i - 1].port != t.port) {
        Fail("own write not a read-modify-write of a level register", t.port, t.value);
      }
      const uint32_t before = board.seen[i - 1].value;
      if (t.value & ~before) Fail("own write raised a bit", t.port, t.value);
      const uint32_t lowered = before & ~t.value;
      const Rules::Level* l = rules.LevelAt(t.port);
      if (!h->bits || (lowered & ~l->kick)) Fail("lowered what is no held coil", t.port, lowered);
      if (!all_due && !spent) Fail("lowered the coil before its budget was spent", t.port);
      h->bits &= ~lowered;
      h->answered &= ~lowered;
      lowered_any = true;
    }
    if (lowered_any && !all_due && up()) Fail("the coil was lowered in part");
  };
  auto hang_up = [&] {
    const size_t from = board.seen.size();
    std::vector<std::pair<uint16_t, uint32_t>> up;
    for (const Held& h : held) up.push_back({h.port, h.bits});
    session.LowerAll("after the program went away", now);
    check_own(from, true);
    for (const Held& h : held) {
      if (h.bits) Fail("a held bit is still held after the client", h.port, h.bits);
    }
    for (const auto& [port, bits] : up) {
      if (board.Word(port) & bits) Fail("a raised bit is still up after the client", port, bits);
    }
    session.Connect();
    for (Held& h : held) h.known = false;
    started = limited = addressed = false;
    allow.clear();
  };

  size_t i = 0;
  while (i < size) {
    const uint8_t kind = data[i++] % 3;
    if (kind == 1 && i < size) {  // the clock moves
      now += int64_t{data[i++]} * 8000;
      coil.Advance(now, up());
      const size_t from = board.seen.size();
      session.Tick(now);
      check_own(from, false);
      if (up() && coil.budget >= on_us) Fail("the coil stayed up past its budget");
      continue;
    }
    if (kind == 2) {  // the program goes away; the next one connects
      hang_up();
      continue;
    }
    if (i >= size) break;
    const size_t len = data[i++] % 16;
    if (len > size - i) break;
    const uint8_t* p = data + i;
    i += len;

    // Malformed, as the README has it.
    portd::Request r{};
    bool bad = len != sizeof r;
    if (!bad) {
      std::memcpy(&r, p, sizeof r);
      const bool transfer = r.op == portd::kRead || r.op == portd::kWrite;
      const bool sized = r.size == 1 || r.size == 2 || r.size == 4;
      if (r.op == portd::kAllow) {
        bad = started || r.size != 0 || r.value > 0xFFFF || r.value < r.port ||
              allow.size() == portd::kMaxAllowRanges;
      } else if (r.op == portd::kStart) {
        bad = started || r.size != 0 || r.port != portd::kProtocolVersion || r.value > 1 ||
              (r.value == 0 && !allow.empty());
      } else if (transfer) {
        bad = !started || !sized || (r.size < 4 && (r.value >> (8 * r.size)) != 0) ||
              (r.op == portd::kRead && r.value != 0);
      } else {
        bad = true;
      }
    }
    const size_t from = board.seen.size();
    const uint32_t before = board.Word(r.port);
    board.records.clear();
    coil.Advance(now, up());
    portd::Reply reply{};
    const auto outcome = session.Handle(p, len, now, &reply);
    if ((outcome == portd::Session::kClose) != bad) {
      Fail("closed when it should not, or not", r.op, r.size);
    }
    if (bad) {
      if (board.seen.size() != from) Fail("a malformed request reached a port", r.op, r.port);
      hang_up();
      continue;
    }
    if (r.op == portd::kAllow) {
      allow.push_back({r.port, r.value});
    } else if (r.op == portd::kStart) {
      started = true;
      limited = r.value == 1;
    }
    if (r.op != portd::kRead && r.op != portd::kWrite) {
      if (reply.ok != 1 || board.seen.size() != from) Fail("setup answer", r.op);
      continue;
    }
    const bool write = r.op == portd::kWrite;
    const Rules::Level* level = write && r.size == 4 ? rules.LevelAt(r.port) : nullptr;
    Held* h = level ? held_at(r.port) : nullptr;
    bool want;
    if (r.port == 0xCF8) {
      want = write && r.size == 4 &&
             (r.value == 0x8000F800 || r.value == 0x8000F848 || r.value == 0x8000F84C);
    } else if (r.port == 0xCFC && !write) {
      want = true;
    } else if (!write) {
      want = rules.InWindow(r.port, r.size);
    } else {
      want = level != nullptr;
    }
    if (want && limited) {
      bool in_list = false;
      for (const auto& [first, last] : allow) {
        in_list = in_list || (first <= r.port && r.port + r.size - 1u <= last);
      }
      want = in_list;
    }
    // What only the service's state decides.
    if (want && r.port == 0xCFC) want = addressed;
    uint32_t raised = 0, expect = r.value;
    bool writes = want;  // a refused write may still lower
    if (want && h) {
      const uint32_t basis = h->known ? h->answered : before;
      if (!((r.value ^ basis) & ~level->kick)) raised = r.value & level->kick & ~h->bits;
      const bool own = !((r.value ^ basis) & ~level->kick);
      if (!own || (raised && !up() && coil.budget > kBurst)) {
        // Refused, but for the kick bits it asks low that are up (held, for a raise the
        // budget refuses).
        const uint32_t lowers = level->kick & ~r.value & (own ? h->bits : basis | h->bits);
        want = false;
        raised = 0;
        writes = lowers != 0;
        expect = before & ~lowers;
      }
    }
    if (reply.ok != (want ? 1 : 0)) Fail("answer differs from the rules", r.op, r.port);
    for (size_t t = from; t < board.seen.size(); ++t) {
      if (board.seen[t].port >= 0xCF8 && board.seen[t].port < 0xD00) {
        Fail("a transfer on the configuration pair", board.seen[t].port);
      }
    }
    if (!want && !writes) {
      for (size_t t = from; t < board.seen.size(); ++t) {
        if (board.seen[t].write) Fail("a refused request wrote", r.port);
      }
      if (board.seen.size() - from > (level ? 1u : 0u) || reply.value != 0) {
        Fail("a refused request reached a port", r.port);
      }
      continue;
    }
    if (r.port == 0xCF8) {
      addressed = true;
      offset = r.value & 0xFC;
      if (board.seen.size() != from) Fail("the address reached a port");
      continue;
    }
    if (r.port == 0xCFC) {
      uint32_t word = 0;
      Board::Config(&board, offset, r.size, &word);
      if (board.seen.size() != from || reply.value != word) Fail("configuration read", offset);
      continue;
    }
    // Exactly the transfer asked for, after at most one read of the same level register.
    const Board::Transfer& last = board.seen.back();
    if (last.write != write || last.port != r.port || last.size != r.size ||
        (write && last.value != expect) || (!write && reply.value != last.value)) {
      Fail("the transfer is not the one asked for", r.port, r.value);
    }
    // A write: the judging read when the client knew nothing yet, then the fresh one.
    if (board.seen.size() - from > (level ? 3u : 1u)) Fail("more transfers than asked for", r.port);
    if (level && (board.seen.size() - from < 2 || board.seen[board.seen.size() - 2].write ||
                  board.seen[board.seen.size() - 2].port != r.port)) {
      Fail("a level write not written as it read just before", r.port);
    }
    if (!write) {
      if (Held* read = r.size == 4 ? held_at(r.port) : nullptr) {
        read->known = true;
        read->answered = reply.value;
      }
      continue;
    }
    if (!h) continue;
    const uint32_t recorded_bits = h->bits | raised;
    h->bits = recorded_bits & expect;
    h->known = true;
    h->answered = expect;
    if (raised) {
      // Recorded before the write that raises.
      char line[64];
      std::snprintf(line, sizeof line, "%-7s 0x%04X 0x%08X\n", level->name, level->port,
                    recorded_bits);
      bool recorded = false;
      for (const auto& [at, text] : board.records) {
        recorded = recorded || (at < board.seen.size() && text.find(line) != std::string::npos);
      }
      if (!recorded) Fail("raised before it was recorded", r.port, raised);
    }
  }
  hang_up();
  return 0;
}
