/*
 * Judges each request the port helper receives and keeps level registers from staying raised too
 * long. Handle accepts allow ranges and one kStart, then checks every read or write against
 * Granted (fixed rules) and Allowed (the program's allow list) before passing it to the PortIo
 * callbacks. Writes to level registers go through Track, which stamps each newly raised bit. Tick
 * lowers bits held past the on-time, and LowerAll lowers everything once the channel ends.
 */
#include "drivers/ports/portd_session.h"

#include <stdio.h>
#include <string.h>

#include "drivers/ports/grant.h"

namespace portd {
namespace {

bool ValidSize(uint8_t size) { return size == 1 || size == 2 || size == 4; }

// Size 4 is special-cased because shifting 1u by 32 is undefined; size 2 gives (1 << 16) - 1 =
// 0xFFFF.
uint32_t SizeMask(uint8_t size) { return size == 4 ? 0xFFFFFFFFu : (1u << (8 * size)) - 1; }

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

}  // namespace

// Walks the text one line at a time, cuts each line at '#', trims blanks and then matches the key,
// '=' and digits. For "  max_on_ms = 250 # fast", the value 250 is stored.
bool ParseOnTime(const char* text, size_t length, int* on_time_ms) {
  static constexpr char kKey[] = "max_on_ms";
  bool found = false;
  size_t i = 0;
  while (i < length) {
    size_t end = i;
    while (end < length && text[end] != '\n') ++end;
    size_t stop = i;
    while (stop < end && text[stop] != '#') ++stop;
    size_t a = i;
    while (a < stop && IsSpace(text[a])) ++a;
    while (stop > a && IsSpace(text[stop - 1])) --stop;
    const size_t key_len = sizeof kKey - 1;
    // The strict '>' requires something after the key, so a line holding only "max_on_ms" is
    // skipped.
    if (stop - a > key_len && memcmp(text + a, kKey, key_len) == 0) {
      size_t p = a + key_len;
      while (p < stop && IsSpace(text[p])) ++p;
      if (p < stop && text[p] == '=') {
        ++p;
        while (p < stop && IsSpace(text[p])) ++p;
        long v = 0;
        bool digits = p < stop;
        for (; p < stop && digits; ++p) {
          // Once v passes the maximum, any further digit marks the line invalid, so a long digit
          // run cannot overflow v.
          if (text[p] < '0' || text[p] > '9' || v > kMaxOnTimeMs) {
            digits = false;
          } else {
            v = v * 10 + (text[p] - '0');
          }
        }
        // The last valid line wins; a line that does not read changes nothing.
        if (digits && v >= kMinOnTimeMs && v <= kMaxOnTimeMs) {
          *on_time_ms = static_cast<int>(v);
          found = true;
        }
      }
    }
    // Skips the newline; on the last line end equals length, which ends the loop.
    i = end + 1;
  }
  return found;
}

// Without an Intel bridge or a GPIO window, no level registers are recorded and the window stays
// empty, so only reads of 0xCFC and writes of bridge addresses to 0xCF8 can pass.
Session::Session(const PortIo& io, uint32_t vendor_device, uint32_t gpio_base_reg, int on_time_ms)
    : io_(io), on_time_us_(int64_t{on_time_ms} * 1000) {
  const auto window = ports::GpioWindow(gpio_base_reg);
  if (!ports::IsIntelBridge(vendor_device) || !window) return;
  window_first_ = window->first;
  window_end_ = window->end;
  // Either base the program may take: under the 128-byte or the 64-byte mask.
  const uint32_t bases[] = {gpio_base_reg & ports::kWindow128Mask,
                            gpio_base_reg & ports::kWindow64Mask};
  for (uint32_t base : bases) {
    for (const ports::LevelRegister& r : ports::kLevelRegisters) {
      const uint32_t port = base + r.offset;
      // A base that puts a level register on the configuration pair gets no such
      // register: 0xCF8 and 0xCFC keep their own, stricter rules.
      const bool on_pair = port < ports::kConfigAddressPort + ports::kConfigPairLength &&
                           ports::kConfigAddressPort < port + ports::kGpioRegisterSize;
      // The LevelAt check drops a port already added under the other mask, so each register is
      // tracked once.
      if (port + ports::kGpioRegisterSize > window_end_ || on_pair ||
          LevelAt(static_cast<uint16_t>(port))) {
        continue;
      }
      Level& l = levels_[level_count_++];
      l.port = static_cast<uint16_t>(port);
      l.name = r.name;
    }
  }
}

Session::Level* Session::LevelAt(uint16_t port) {
  for (unsigned i = 0; i < level_count_; ++i) {
    if (levels_[i].port == port) return &levels_[i];
  }
  return nullptr;
}

// Writes to 0xCFC, and writes inside the window other than level registers, are never granted. A
// read at port p of size 4 needs p + 4 to be no more than window_end_.
bool Session::Granted(uint8_t op, uint16_t port, uint32_t value, uint8_t size) const {
  const uint32_t end = uint32_t{port} + size;
  if (op == kRead) {
    if (port == ports::kConfigDataPort) return true;
    return window_first_ <= port && end <= window_end_;
  }
  if (op != kWrite) return false;
  if (port == ports::kConfigAddressPort) {
    if (size != 4) return false;
    for (uint32_t reg : ports::kBridgeRegisters) {
      if (value == (ports::kBridgeAddress | reg)) return true;
    }
    return false;
  }
  // Whole level registers only, so that every raised bit is seen.
  if (size != ports::kGpioRegisterSize) return false;
  for (unsigned i = 0; i < level_count_; ++i) {
    if (levels_[i].port == port) return true;
  }
  return false;
}

bool Session::Allowed(uint8_t op, uint16_t port, uint32_t value, uint8_t size) const {
  if (!Granted(op, port, value, size)) return false;
  if (!limited_) return true;
  // The range check is inclusive. A 4-byte transfer at 0x60 covers 0x60 to 0x63 and must fit
  // inside a single allow range; spanning two adjacent ranges is refused.
  const uint32_t last = uint32_t{port} + size - 1;
  for (unsigned i = 0; i < allow_count_; ++i) {
    if (allow_[i].first <= port && last <= allow_[i].last) return true;
  }
  return false;
}

void Session::Track(Level& level, uint32_t value, int64_t now_us) {
  // A bit counts as raised by the program only if it was low as the helper last knew the
  // register, so lines that were already high (other outputs of the board) are left alone.
  if (!level.known_valid) {
    level.known = io_.in(io_.context, level.port, 4);
    level.known_valid = true;
  }
  // If known is 0x01 and the program writes 0x03, raised is 0x02. Held keeps only bits still
  // written high, so writing a bit low releases it.
  const uint32_t raised = value & ~level.known;
  level.held = (level.held & value) | raised;
  for (unsigned bit = 0; bit < 32; ++bit) {
    if (raised & (1u << bit)) level.raised_at_us[bit] = now_us;
  }
  level.known = value;
}

void Session::Lower(Level& level, uint32_t bits, const char* why) {
  // Reads the register again so that bits the program changed since remain as they are; only the
  // given bits are cleared.
  const uint32_t now = io_.in(io_.context, level.port, 4);
  const uint32_t lowered = now & ~bits;
  io_.out(io_.context, level.port, lowered, 4);
  level.known = lowered;
  level.known_valid = true;
  level.held &= ~bits;
  char line[160];
  snprintf(line, sizeof line, "lowered %s bits 0x%08X at 0x%04X %s", level.name, bits, level.port,
           why);
  io_.say(io_.context, line);
}

// The reply is prefilled as refused, echoing op and port.
Session::Outcome Session::Handle(const void* packet, size_t length, int64_t now_us, Reply* reply) {
  Request r;
  if (length != sizeof r) return kClose;
  memcpy(&r, packet, sizeof r);
  *reply = Reply{0, r.op, r.port, 0};
  switch (r.op) {
    case kAllow:
      if (started_ || r.size != 0 || r.value >= ports::kPortCount || r.value < r.port ||
          allow_count_ == kMaxAllowRanges) {
        return kClose;
      }
      allow_[allow_count_++] = Range{r.port, r.value};
      reply->ok = 1;
      return kAnswer;
    case kStart:
      if (started_ || r.size != 0 || r.port != 0 || r.value > 1) return kClose;
      // kStart with value 0 after ranges were sent would drop the list, so it is treated as
      // malformed.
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
  // A refused transfer keeps the channel open; only a malformed request closes it.
  if (!Allowed(r.op, r.port, r.value, r.size)) return kAnswer;  // refused, nothing done
  Level* level = LevelAt(r.port);
  if (r.op == kRead) {
    reply->value = io_.in(io_.context, r.port, r.size);
    // Only a full 32-bit read shows the whole register, so narrower reads leave known alone.
    if (level && r.size == 4) {
      level->known = reply->value;
      level->known_valid = true;
    }
  } else {
    // Track runs before the write, so that an unknown register is read in its state before the
    // write.
    if (level) Track(*level, r.value, now_us);
    io_.out(io_.context, r.port, r.value, r.size);
  }
  reply->ok = 1;
  return kAnswer;
}

int64_t Session::Tick(int64_t now_us) {
  int64_t next = -1;
  for (unsigned i = 0; i < level_count_; ++i) {
    Level& l = levels_[i];
    uint32_t due = 0;
    for (unsigned bit = 0; bit < 32; ++bit) {
      if (!(l.held & (1u << bit))) continue;
      // With 1000 ms, on_time_us_ is 1,000,000, so a bit raised at 2,000,000 µs falls due at
      // 3,000,000 µs.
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
      Lower(l, due, why);
    }
  }
  return next;
}

void Session::LowerAll(const char* why) {
  for (unsigned i = 0; i < level_count_; ++i) {
    if (levels_[i].held) Lower(levels_[i], levels_[i].held, why);
  }
}

}  // namespace portd
