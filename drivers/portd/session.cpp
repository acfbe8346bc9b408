#include "drivers/portd/session.h"

#include <stdio.h>
#include <string.h>

namespace portd {
namespace {

constexpr int64_t kNever = INT64_MIN;

// The program times its off time on its own clock, from after its last lowering write, a
// round trip or two away from ours: a pulse after a full pulse width of rest must not be
// refused for that. A tenth of the shortest pulse.
constexpr int64_t kOffTimeSlackUs = 20000;

bool ValidSize(uint8_t size) { return size == 1 || size == 2 || size == 4; }

uint32_t SizeMask(uint8_t size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

// [port, port + size) meets the configuration pair.
bool OnPair(uint32_t port, uint32_t size) {
  return port < chipset::CONFIG_ADDRESS + chipset::kConfigPairLength &&
         chipset::CONFIG_ADDRESS < port + size;
}

// "0x04B8" and friends, as the record writes them.
bool Hex(const char*& p, const char* end, uint32_t* value) {
  while (p < end && *p == ' ') ++p;
  if (end - p < 3 || p[0] != '0' || p[1] != 'x') return false;
  p += 2;
  uint32_t v = 0;
  int digits = 0;
  for (; p < end && digits < 8; ++p, ++digits) {
    const char c = *p;
    const int d = c >= '0' && c <= '9'   ? c - '0'
                  : c >= 'A' && c <= 'F' ? c - 'A' + 10
                  : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                         : -1;
    if (d < 0) break;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  *value = v;
  return digits > 0;
}

}  // namespace

Session::Session(const PortIo& io, const Board& board)
    : io_(io), on_time_us_(int64_t{board.on_time_ms} * 1000) {
  if (!chipset::IsIntelBridge(board.vendor_device)) return;
  window_ = chipset::GpioWindow(board.gpio_base_reg);
  if (window_.Empty()) return;
  for (unsigned g = 0; g < kLevelGroups; ++g) {
    const uint32_t port = window_.first + chipset::kLevelRegisters[g].offset;
    // A base that puts a level register on the configuration pair gets no such register:
    // 0xCF8 and 0xCFC keep their own, stricter rules.
    if (port + chipset::kRegisterSize > window_.end || OnPair(port, chipset::kRegisterSize)) {
      continue;
    }
    Level& l = levels_[level_count_++];
    l.port = static_cast<uint16_t>(port);
    l.name = chipset::kLevelRegisters[g].name;
    l.kick = board.kick.bits[g];
    for (unsigned bit = 0; bit < chipset::kRegisterBits; ++bit) l.lowered_at_us[bit] = kNever;
  }
}

Session::Level* Session::LevelAt(uint16_t port) {
  for (unsigned i = 0; i < level_count_; ++i) {
    if (levels_[i].port == port) return &levels_[i];
  }
  return nullptr;
}

bool Session::Holds() const {
  for (unsigned i = 0; i < level_count_; ++i) {
    if (levels_[i].held) return true;
  }
  return false;
}

void Session::Connect() {
  allow_count_ = 0;
  limited_ = false;
  started_ = false;
  addressed_ = false;
  config_offset_ = 0;
}

bool Session::Granted(uint8_t op, uint16_t port, uint32_t value, uint8_t size) const {
  if (op == kRead) {
    if (port == chipset::CONFIG_DATA) return true;
    return window_.first <= port && uint32_t{port} + size <= window_.end && !OnPair(port, size);
  }
  if (op != kWrite) return false;
  if (port == chipset::CONFIG_ADDRESS) {
    if (size != chipset::kRegisterSize) return false;
    for (uint32_t reg : chipset::kLpcRegisters) {
      if (value == (chipset::kLpcBridgeAddress | reg)) return true;
    }
    return false;
  }
  // Whole level registers only, so that every raised bit is seen.
  if (size != chipset::kRegisterSize) return false;
  for (unsigned i = 0; i < level_count_; ++i) {
    if (levels_[i].port == port) return true;
  }
  return false;
}

bool Session::Allowed(uint8_t op, uint16_t port, uint32_t value, uint8_t size) const {
  if (!Granted(op, port, value, size)) return false;
  if (!limited_) return true;
  const uint32_t last = uint32_t{port} + size - 1;
  for (unsigned i = 0; i < allow_count_; ++i) {
    if (allow_[i].first <= port && last <= allow_[i].last) return true;
  }
  return false;
}

bool Session::Record() {
  char text[kLevelGroups * kRecordLineLength + 1];
  size_t n = 0;
  for (unsigned i = 0; i < level_count_; ++i) {
    const Level& l = levels_[i];
    n += static_cast<size_t>(
        snprintf(text + n, sizeof text - n, "%-7s 0x%04X 0x%08X\n", l.name, l.port, l.held));
  }
  return io_.record(io_.context, text, n);
}

void Session::Lowered(Level& level, uint32_t bits, int64_t now_us) {
  for (unsigned bit = 0; bit < chipset::kRegisterBits; ++bit) {
    if (!(bits & (1u << bit))) continue;
    level.lowered_at_us[bit] = now_us;
    level.on_us[bit] = now_us - level.raised_at_us[bit];
  }
  level.held &= ~bits;
}

// The program's read-modify-write of a level register: only kick bits may change, and a
// kick bit may rise again only once it has been down as long as it was last up, less the
// slack.
bool Session::WriteLevel(Level& level, uint32_t value, int64_t now_us) {
  const uint32_t now = io_.in(io_.context, level.port, chipset::kRegisterSize);
  if ((value ^ now) & ~level.kick) return false;
  const uint32_t raised = value & level.kick & ~level.held;
  const uint32_t lowered = level.held & ~value;
  for (unsigned bit = 0; bit < chipset::kRegisterBits; ++bit) {
    if ((raised & (1u << bit)) && level.lowered_at_us[bit] != kNever &&
        now_us - level.lowered_at_us[bit] + kOffTimeSlackUs < level.on_us[bit]) {
      return false;
    }
  }
  if (raised) {
    // Recorded before it is raised, so that a service that dies now still lowers it.
    level.held |= raised;
    if (!Record()) {
      level.held &= ~raised;
      io_.say(io_.context, "cannot record the held bits: the raise is refused");
      return false;
    }
    for (unsigned bit = 0; bit < chipset::kRegisterBits; ++bit) {
      if (raised & (1u << bit)) level.raised_at_us[bit] = now_us;
    }
  }
  io_.out(io_.context, level.port, value, chipset::kRegisterSize);
  if (lowered) {
    Lowered(level, lowered, now_us);
    Record();
  }
  return true;
}

void Session::Lower(Level& level, uint32_t bits, const char* why, int64_t now_us) {
  const uint32_t now = io_.in(io_.context, level.port, chipset::kRegisterSize);
  io_.out(io_.context, level.port, now & ~bits, chipset::kRegisterSize);
  Lowered(level, bits & level.held, now_us);
  Record();
  char line[160];
  snprintf(line, sizeof line, "lowered %s bits 0x%08X at 0x%04X %s", level.name, bits, level.port,
           why);
  io_.say(io_.context, line);
}

void Session::LowerRecorded(const char* text, size_t length, int64_t now_us) {
  const char* p = text;
  const char* end = text + length;
  while (p < end) {
    const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    if (!eol) eol = end;
    const char* q = p;
    while (q < eol && *q != ' ') ++q;  // the register's name
    uint32_t port = 0, bits = 0;
    if (Hex(q, eol, &port) && Hex(q, eol, &bits) && bits && port < chipset::kPortSpaceEnd) {
      if (Level* l = LevelAt(static_cast<uint16_t>(port))) {
        Lower(*l, bits, "that the last instance recorded as held", now_us);
        // How long they were up is not known: the longest they may be.
        for (unsigned bit = 0; bit < chipset::kRegisterBits; ++bit) {
          if (bits & (1u << bit)) {
            l->lowered_at_us[bit] = now_us;
            l->on_us[bit] = on_time_us_;
          }
        }
      }
    }
    p = eol + 1;
  }
  Record();
}

Session::Outcome Session::Handle(const void* packet, size_t length, int64_t now_us, Reply* reply) {
  Request r;
  if (length != sizeof r) return kClose;
  memcpy(&r, packet, sizeof r);
  *reply = Reply{0, r.op, r.port, 0};
  switch (r.op) {
    case kAllow:
      if (started_ || r.size != 0 || r.value >= chipset::kPortSpaceEnd || r.value < r.port ||
          allow_count_ == kMaxAllowRanges) {
        return kClose;
      }
      allow_[allow_count_++] = Range{r.port, r.value};
      reply->ok = 1;
      return kAnswer;
    case kStart:
      if (started_ || r.size != 0 || r.port != 0 || r.value > 1) return kClose;
      if (r.value == 0 && allow_count_ != 0) return kClose;
      limited_ = r.value == 1;
      started_ = true;
      reply->ok = 1;
      return kAnswer;
    case kRead:
    case kWrite:
      if (!started_ || !ValidSize(r.size) || (r.value & ~SizeMask(r.size)) != 0) return kClose;
      if (r.op == kRead && r.value != 0) return kClose;
      break;
    default:
      return kClose;
  }
  if (!Allowed(r.op, r.port, r.value, r.size)) return kAnswer;  // refused, nothing done
  // The configuration pair is answered from the kernel's view of the bridge, which
  // serialises it with the kernel's own accesses: never a transfer on the latch.
  if (r.port == chipset::CONFIG_ADDRESS) {
    addressed_ = true;
    config_offset_ = r.value & chipset::kConfigRegisterMask;
  } else if (r.port == chipset::CONFIG_DATA) {
    if (!addressed_ || !io_.config(io_.context, config_offset_, r.size, &reply->value)) {
      reply->value = 0;
      return kAnswer;
    }
  } else if (r.op == kRead) {
    reply->value = io_.in(io_.context, r.port, r.size);
  } else if (!WriteLevel(*LevelAt(r.port), r.value, now_us)) {
    return kAnswer;
  }
  reply->ok = 1;
  return kAnswer;
}

int64_t Session::Tick(int64_t now_us) {
  int64_t next = -1;
  for (unsigned i = 0; i < level_count_; ++i) {
    Level& l = levels_[i];
    uint32_t due = 0;
    for (unsigned bit = 0; bit < chipset::kRegisterBits; ++bit) {
      if (!(l.held & (1u << bit))) continue;
      const int64_t deadline = l.raised_at_us[bit] + on_time_us_;
      if (deadline <= now_us) {
        due |= 1u << bit;
      } else if (next < 0 || deadline < next) {
        next = deadline;
      }
    }
    if (due) {
      char why[64];
      snprintf(why, sizeof why, "after they stayed up %lld ms",
               static_cast<long long>(on_time_us_ / 1000));
      Lower(l, due, why, now_us);
    }
  }
  return next;
}

void Session::LowerAll(const char* why, int64_t now_us) {
  for (unsigned i = 0; i < level_count_; ++i) {
    if (levels_[i].held) Lower(levels_[i], levels_[i].held, why, now_us);
  }
}

}  // namespace portd
