// Feeds any bytes to the port helper's session as a run of requests, clock steps and the
// program's end, on a port space of its own, and checks every transfer against its own
// reading of the README's rules (it shares no code with the session):
// - a request of the wrong length, an unknown kind, a size other than 1, 2 or 4, a value
//   wider than its size, a read with a value, anything out of order closes the channel,
//   and nothing else does;
// - an answered transfer reached exactly the port asked for, and only if the rules and the
//   program's allow list both hold it; a refused one reached nothing;
// - the session's own writes only lower bits the program raised and has not lowered, never
//   one that is not yet due, and after each clock step no bit raised longer than the
//   on-time ago is still up; after the end nothing the program raised is.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "drivers/ports/portd_protocol.h"
#include "drivers/ports/portd_session.h"

namespace {

[[noreturn]] void Fail(const char* what, unsigned a = 0, unsigned b = 0) {
  std::fprintf(stderr, "portd_request_fuzz: %s (%#x, %#x)\n", what, a, b);
  std::abort();
}

// The board: the bridge at 00:1f.0 behind 0xCF8/0xCFC, bytes everywhere else.
struct Board {
  uint32_t vendor_device = 0, gpio_base_reg = 0, address = 0;
  uint8_t io[0x10000] = {};
  bool own = false;  // inside Tick or LowerAll: what reaches us is the session's own
  struct Transfer {
    bool write;
    uint16_t port;
    uint32_t value;
    uint8_t size;
  };
  std::vector<Transfer> seen;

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
    uint32_t v;
    if (port >= 0xCFC && port < 0xD00) {
      const uint32_t reg = b->address & 0xFC;
      const bool bridge = (b->address & 0xFFFFFF00u) == 0x8000F800u;
      const uint32_t word = !bridge       ? 0xFFFFFFFF
                            : reg == 0x00 ? b->vendor_device
                            : reg == 0x48 ? b->gpio_base_reg
                                          : 0;
      v = word >> (8 * (port - 0xCFC));
    } else {
      v = b->Word(port);
    }
    if (size < 4) v &= (1u << (8 * size)) - 1;
    b->seen.push_back({false, port, v, size});
    return v;
  }
  static void Out(void* c, uint16_t port, uint32_t value, uint8_t size) {
    auto* b = static_cast<Board*>(c);
    b->seen.push_back({true, port, value, size});
    if (port == 0xCF8 && size == 4) {
      b->address = value;
    } else {
      b->SetWord(port, value, size);
    }
  }
  static void Say(void*, const char*) {}
};

// The rules, as the README's table states them.
struct Rules {
  uint32_t window_first = 0, window_end = 0;
  std::vector<uint16_t> levels;

  Rules(uint32_t vendor_device, uint32_t reg) {
    const uint32_t base128 = reg & 0xFF80, base64 = reg & 0xFFC0;
    if ((vendor_device & 0xFFFF) != 0x8086 || base128 == 0) return;
    window_first = base128;
    window_end = base64 + 0x80 > 0x10000 ? 0x10000 : base64 + 0x80;
    for (uint32_t base : {base128, base64}) {
      for (uint32_t off : {0x0Cu, 0x38u, 0x48u}) {
        const uint32_t port = base + off;
        const bool on_pair = port < 0xD00 && 0xCF8 < port + 4;  // the pair's rules win
        if (port + 4 <= window_end && !on_pair) levels.push_back(uint16_t(port));
      }
    }
  }
  bool IsLevel(uint32_t port) const {
    for (uint16_t l : levels) {
      if (l == port) return true;
    }
    return false;
  }
  bool Allows(bool write, uint32_t port, uint32_t value, uint32_t size) const {
    if (!write) return port == 0xCFC || (window_first <= port && port + size <= window_end);
    if (port == 0xCF8) {
      return size == 4 && (value == 0x8000F800 || value == 0x8000F848 || value == 0x8000F84C);
    }
    return size == 4 && IsLevel(port);
  }
};

struct Held {
  uint16_t port;
  uint32_t bits = 0;
  int64_t since[32] = {};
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
  // Other outputs of the board, high before the program starts.
  for (uint16_t l : rules.levels) board.SetWord(l, 0x01000001, 4);
  std::vector<Held> held;
  for (uint16_t l : rules.levels) held.push_back({l});
  auto held_at = [&](uint32_t port) -> Held* {
    for (Held& h : held) {
      if (h.port == port) return &h;
    }
    return nullptr;
  };

  portd::Session session({&board, Board::In, Board::Out, Board::Say}, board.vendor_device,
                         board.gpio_base_reg, on_time_ms);
  int64_t now = 0;
  const int64_t on_us = int64_t{on_time_ms} * 1000;
  bool started = false, limited = false, closed = false;
  std::vector<std::pair<uint32_t, uint32_t>> allow;

  // The session's own writes: each lowers only due bits the program raised.
  auto check_own = [&](size_t from, bool all_due) {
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
      for (unsigned bit = 0; bit < 32; ++bit) {
        if (!(lowered & (1u << bit))) continue;
        if (!(h->bits & (1u << bit))) Fail("lowered a bit the program did not raise", t.port, bit);
        if (!all_due && h->since[bit] + on_us > now)
          Fail("lowered a bit before its time", t.port, bit);
        h->bits &= ~(1u << bit);
      }
    }
  };

  size_t i = 0;
  while (i < size && !closed) {
    const uint8_t kind = data[i++] % 3;
    if (kind == 1 && i < size) {  // the clock moves
      now += int64_t{data[i++]} * 8000;
      const size_t from = board.seen.size();
      session.Tick(now);
      check_own(from, false);
      for (const Held& h : held) {
        for (unsigned bit = 0; bit < 32; ++bit) {
          if ((h.bits & (1u << bit)) && h.since[bit] + on_us <= now) {
            Fail("a bit stayed up past the on-time", h.port, bit);
          }
        }
      }
      continue;
    }
    if (kind == 2) break;  // the program goes away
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
        bad = started || r.size != 0 || r.port != 0 || r.value > 1 ||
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
    portd::Reply reply{};
    const auto outcome = session.Handle(p, len, now, &reply);
    if ((outcome == portd::Session::kClose) != bad)
      Fail("closed when it should not, or not", r.op, r.size);
    if (bad) {
      closed = true;
      if (board.seen.size() != from) Fail("a malformed request reached a port", r.op, r.port);
      break;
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
    bool want = rules.Allows(write, r.port, r.value, r.size);
    if (want && limited) {
      bool in_list = false;
      for (const auto& [first, last] : allow) {
        in_list = in_list || (first <= r.port && r.port + r.size - 1u <= last);
      }
      want = in_list;
    }
    if (reply.ok != (want ? 1 : 0)) Fail("answer differs from the rules", r.op, r.port);
    if (!want) {
      if (board.seen.size() != from || reply.value != 0)
        Fail("a refused request reached a port", r.port);
      continue;
    }
    // Exactly the transfer asked for, after at most one read of the same level register.
    const Board::Transfer& last = board.seen.back();
    if (last.write != write || last.port != r.port || last.size != r.size ||
        (write && last.value != r.value) || (!write && reply.value != last.value)) {
      Fail("the transfer is not the one asked for", r.port, r.value);
    }
    if (board.seen.size() - from > (write && rules.IsLevel(r.port) ? 2u : 1u)) {
      Fail("more transfers than asked for", r.port);
    }
    // Raised: written as 1 while it was 0 on the board; lowered: written as 0.
    if (Held* h = write ? held_at(r.port) : nullptr) {
      const uint32_t raised = r.value & ~before;
      h->bits = (h->bits & r.value) | raised;
      for (unsigned bit = 0; bit < 32; ++bit) {
        if (raised & (1u << bit)) h->since[bit] = now;
      }
    }
  }
  const size_t from = board.seen.size();
  session.LowerAll("after the program went away");
  check_own(from, true);
  for (const Held& h : held) {
    if (h.bits & board.Word(h.port)) Fail("a raised bit is still up at the end", h.port, h.bits);
  }
  return 0;
}
