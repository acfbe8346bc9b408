#include "drivers/portd/session.h"

#include <stdio.h>
#include <string.h>

namespace portd {
namespace {

bool ValidSize(uint8_t size) { return size == 1 || size == 2 || size == 4; }

uint32_t SizeMask(uint8_t size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

// [port, port + size) meets the configuration pair.
bool OnPair(uint32_t port, uint32_t size) {
  return port < chipset::CONFIG_ADDRESS + chipset::kConfigPairLength &&
         chipset::CONFIG_ADDRESS < port + size;
}

void SkipSpaces(const char*& p, const char* end) {
  while (p < end && *p == ' ') ++p;
}

// "0x04B8" and friends, as the record writes them.
bool Hex(const char*& p, const char* end, uint32_t* value) {
  SkipSpaces(p, end);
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

bool Decimal(const char*& p, const char* end, int64_t* value) {
  SkipSpaces(p, end);
  int64_t v = 0;
  int digits = 0;
  for (; p < end && *p >= '0' && *p <= '9' && digits < 19; ++p, ++digits) v = v * 10 + (*p - '0');
  *value = v;
  return digits > 0;
}

bool Word(const char*& p, const char* end, const char* word) {
  SkipSpaces(p, end);
  const size_t n = strlen(word);
  if (static_cast<size_t>(end - p) < n || memcmp(p, word, n) != 0) return false;
  p += n;
  return true;
}

}  // namespace

chipset::PortWindow ServedWindow(uint32_t vendor_device, uint32_t gpio_base_reg) {
  if (!chipset::IsIntelBridge(vendor_device)) return {};
  const chipset::PortWindow w = chipset::GpioWindow(gpio_base_reg);
  return w.first < kLowestGpioBase ? chipset::PortWindow{} : w;
}

Session::Session(const SessionIo& io, const Board& board)
    : io_(io), on_time_us_(int64_t{board.on_time_ms} * 1000), kick_(board.kick) {
  window_ = ServedWindow(board.vendor_device, board.gpio_base_reg);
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

void Session::Advance(int64_t now_us) {
  const int64_t dt = now_us > budget_at_us_ ? now_us - budget_at_us_ : 0;
  budget_at_us_ = now_us > budget_at_us_ ? now_us : budget_at_us_;
  if (Holds()) {
    budget_us_ += dt;
  } else {
    budget_us_ = budget_us_ > dt ? budget_us_ - dt : 0;
  }
}

int64_t Session::Budget(int64_t now_us) {
  Advance(now_us);
  return budget_us_;
}

void Session::Connect() {
  allow_count_ = 0;
  limited_ = false;
  started_ = false;
  addressed_ = false;
  config_offset_ = 0;
  for (unsigned i = 0; i < level_count_; ++i) levels_[i].known = false;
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
  char text[kRecordSize];
  // Every record the same length, so that a reader never sees the tail of a longer one;
  // the coil's line in one word after its name, so that a reader of "NAME PORT BITS" lines
  // finds no bits in it.
  size_t n = static_cast<size_t>(
      snprintf(text, sizeof text, "coil budget_us=%012lld,at_us=%019lld,%s\n",
               static_cast<long long>(budget_us_), static_cast<long long>(budget_at_us_),
               asleep_ ? "asleep" : "awake_"));
  for (unsigned i = 0; i < level_count_ && n < sizeof text; ++i) {
    const Level& l = levels_[i];
    n += static_cast<size_t>(
        snprintf(text + n, sizeof text - n, "%-7s 0x%04X 0x%08X\n", l.name, l.port, l.held));
  }
  return n < sizeof text && io_.record(io_.context, text, n);
}

// The program's read-modify-write of a level register. It is judged against what this
// client last knew the register to hold: a changed bit other than a kick bit is the
// client's doing, and refused like a raise the coil's budget does not allow; but the kick
// bits such a write lowers are lowered whatever. The register is written as it reads at
// that moment with only the kick bits taken from the client, nothing between that read
// and the write, so that an input changing meanwhile is neither refused nor undone.
bool Session::WriteLevel(Level& level, uint32_t value, int64_t now_us) {
  Advance(now_us);
  const uint32_t basis =
      level.known ? level.answered : io_.in(io_.context, level.port, chipset::kRegisterSize);
  const bool own = ((value ^ basis) & ~level.kick) == 0;
  const uint32_t raised = own ? value & level.kick & ~level.held : 0;
  const bool allowed = own && !(raised && (asleep_ || (!Holds() && budget_us_ > kBurstUs)));
  if (!allowed) {
    // The lowering alone: the kick bits it asks low that are up as far as we know; for a
    // raise the budget refuses, those it holds (none while the coil rests), so that a
    // client asking again and again writes nothing.
    const uint32_t lowers = level.kick & ~value & (own ? level.held : basis | level.held);
    if (!lowers) return false;
    const uint32_t now = io_.in(io_.context, level.port, chipset::kRegisterSize);
    io_.out(io_.context, level.port, now & ~lowers, chipset::kRegisterSize);
    level.answered = basis & ~lowers;
    level.known = true;
    if (level.held & lowers) {
      level.held &= ~lowers;
      Record();
    }
    return false;
  }
  if (raised) {
    // Recorded before it is raised, so that a service that dies now still lowers it.
    level.held |= raised;
    if (!Record()) {
      level.held &= ~raised;
      io_.say(io_.context, "cannot record the held bits: the raise is refused");
      return false;
    }
  }
  const uint32_t now = io_.in(io_.context, level.port, chipset::kRegisterSize);
  io_.out(io_.context, level.port, (now & ~level.kick) | (value & level.kick),
          chipset::kRegisterSize);
  level.answered = value;
  level.known = true;
  if (level.held & ~value) {
    level.held &= value;
    Record();
  }
  return true;
}

void Session::LowerAt(uint16_t port, const char* name, uint32_t bits, const char* why) {
  const uint32_t now = io_.in(io_.context, port, chipset::kRegisterSize);
  io_.out(io_.context, port, now & ~bits, chipset::kRegisterSize);
  char line[192];
  snprintf(line, sizeof line, "lowered %s bits 0x%08X at 0x%04X %s", name, bits, port, why);
  io_.say(io_.context, line);
}

void Session::Lower(Level& level, uint32_t bits, const char* why, int64_t now_us) {
  Advance(now_us);
  LowerAt(level.port, level.name, bits, why);
  level.held &= ~bits;
  if (level.known) level.answered &= ~bits;
  Record();
}

// One line of the record: "GP_LVL2 0x04B8 0x00000030", the register's name, where it
// was and its held bits; false for any other line. *group is the register's row.
bool Session::RecordLine(const char* p, const char* eol, unsigned* group, uint32_t* port,
                         uint32_t* bits) const {
  const char* q = p;
  while (q < eol && *q != ' ') ++q;
  const size_t n = static_cast<size_t>(q - p);
  for (unsigned g = 0; g < kLevelGroups; ++g) {
    const char* name = chipset::kLevelRegisters[g].name;
    if (strlen(name) == n && memcmp(p, name, n) == 0) {
      *group = g;
      return Hex(q, eol, port) && Hex(q, eol, bits) && *port < chipset::kPortSpaceEnd;
    }
  }
  return false;
}

void Session::LowerRecorded(const char* text, size_t length, int64_t now_us) {
  const char* const end = text + length;
  const auto next_line = [end](const char* p) {
    const char* eol = static_cast<const char*>(memchr(p, '\n', static_cast<size_t>(end - p)));
    return eol ? eol : end;
  };
  // First the coil's budget as the last instance left it, with the time since: up all
  // that time when it held a kick bit (how long is not known: the longest it may have
  // been), at rest otherwise. Taken over before any lowering is recorded.
  int64_t budget = 0, at = now_us;
  bool held = false, timed = false;
  for (const char* p = text; p < end;) {
    const char* eol = next_line(p);
    const char* q = p;
    int64_t b = 0, t = 0;
    unsigned group = 0;
    uint32_t port = 0, bits = 0;
    if (Word(q, eol, "coil") && Word(q, eol, "budget_us=") && Decimal(q, eol, &b) &&
        Word(q, eol, ",at_us=") && Decimal(q, eol, &t)) {
      budget = b;
      at = t;
      timed = true;
      asleep_ = Word(q, eol, ",asleep");
    } else if (RecordLine(p, eol, &group, &port, &bits) && (bits & kick_.bits[group])) {
      held = true;
    }
    p = eol + 1;
  }
  const int64_t since = now_us > at ? now_us - at : 0;
  if (held) {
    budget = timed ? budget + since : on_time_us_;
    if (budget > on_time_us_) budget = on_time_us_;
  } else {
    budget = budget > since ? budget - since : 0;
  }
  budget_us_ = budget;
  budget_at_us_ = now_us;

  const char* const why = "that the last instance recorded as held";
  for (const char* p = text; p < end;) {
    const char* eol = next_line(p);
    unsigned group = 0;
    uint32_t port = 0, bits = 0;
    if (RecordLine(p, eol, &group, &port, &bits) && bits) {
      const char* name = chipset::kLevelRegisters[group].name;
      const uint32_t kick = bits & kick_.bits[group];
      char line[192];
      if (kick != bits) {
        snprintf(line, sizeof line,
                 "the record names bits 0x%08X of %s that are no kick pins: left as they are",
                 bits & ~kick, name);
        io_.say(io_.context, line);
      }
      Level* l = LevelAt(static_cast<uint16_t>(port));
      if (kick && l && l->name == name) {
        Lower(*l, kick, why, now_us);
      } else if (kick) {
        // Another GPIO base than the bridge gives now: lowered there when the window that
        // was opened holds it.
        const bool inside = window_.first <= port && port + chipset::kRegisterSize <= window_.end &&
                            !OnPair(port, chipset::kRegisterSize);
        snprintf(line, sizeof line, "the record names %s at 0x%04X, another GPIO base%s", name,
                 port, inside ? "" : ", outside the GPIO window: not lowered");
        io_.say(io_.context, line);
        if (inside) LowerAt(static_cast<uint16_t>(port), name, kick, why);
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
      if (started_ || r.size != 0 || r.value > 1) return kClose;
      if (r.port != kProtocolVersion) {
        char line[128];
        snprintf(line, sizeof line,
                 "refused a client of protocol %u: this service speaks protocol %u", r.port,
                 kProtocolVersion);
        io_.say(io_.context, line);
        return kClose;
      }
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
    if (Level* l = r.size == chipset::kRegisterSize ? LevelAt(r.port) : nullptr) {
      l->answered = reply->value;
      l->known = true;
    }
  } else {
    Tick(now_us);  // a coil past its budget is down before anything else
    if (!WriteLevel(*LevelAt(r.port), r.value, now_us)) return kAnswer;
  }
  reply->ok = 1;
  return kAnswer;
}

int64_t Session::Tick(int64_t now_us) {
  if (!Holds()) return -1;
  Advance(now_us);
  if (budget_us_ < on_time_us_) return now_us + (on_time_us_ - budget_us_);
  char why[96];
  snprintf(why, sizeof why, "when the coil had used its %lld ms",
           static_cast<long long>(on_time_us_ / 1000));
  LowerAll(why, now_us);
  return -1;
}

// The coil is one load: every kick line of a register that holds one goes down, a line
// that reads high without being held (raised before us, or by another) included.
void Session::LowerAll(const char* why, int64_t now_us) {
  for (unsigned i = 0; i < level_count_; ++i) {
    if (levels_[i].held) Lower(levels_[i], levels_[i].kick, why, now_us);
  }
}

void Session::Sleep(int64_t now_us) {
  LowerAll("before the machine sleeps", now_us);
  asleep_ = true;
  Advance(now_us);
  Record();
}

void Session::Wake(int64_t now_us) {
  asleep_ = false;
  Advance(now_us);
  Record();
}

}  // namespace portd
