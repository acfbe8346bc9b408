#include "drivers/portd/settings.h"

#include <string.h>

#include "hw/chipset.h"

namespace portd {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// Calls take(value, value_length, out) for each line "key = value"; true when one took.
bool EachValue(const char* text, size_t length, const char* key,
               bool (*take)(const char*, size_t, void*), void* out) {
  const size_t key_len = strlen(key);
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
    if (stop - a > key_len && memcmp(text + a, key, key_len) == 0) {
      size_t p = a + key_len;
      while (p < stop && IsSpace(text[p])) ++p;
      if (p < stop && text[p] == '=') {
        ++p;
        while (p < stop && IsSpace(text[p])) ++p;
        if (take(text + p, stop - p, out)) found = true;
      }
    }
    i = end + 1;
  }
  return found;
}

// A decimal number from min to max, the whole of [text, text + length).
bool Number(const char* text, size_t length, long min, long max, long* value) {
  long v = 0;
  if (length == 0) return false;
  for (size_t i = 0; i < length; ++i) {
    if (text[i] < '0' || text[i] > '9' || v > max) return false;
    v = v * 10 + (text[i] - '0');
  }
  if (v < min || v > max) return false;
  *value = v;
  return true;
}

bool TakeOnTime(const char* text, size_t length, void* out) {
  long v = 0;
  if (!Number(text, length, kMinOnTimeMs, kMaxOnTimeMs, &v)) return false;
  *static_cast<int*>(out) = static_cast<int>(v);
  return true;
}

bool AddPin(long pin, KickMask* mask) {
  for (unsigned g = 0; g < kLevelGroups; ++g) {
    const chipset::GpioGroup& group = chipset::kGpioGroups[g];
    if (pin >= group.first_pin && pin <= group.last_pin) {
      mask->bits[g] |= 1u << (pin - group.first_pin);
      return true;
    }
  }
  return false;
}

// "36, 37": every item a pin of the bank, else the whole line is ignored.
bool TakeKickPins(const char* text, size_t length, void* out) {
  KickMask mask{};
  size_t i = 0;
  while (i <= length) {
    size_t end = i;
    while (end < length && text[end] != ',') ++end;
    size_t a = i, b = end;
    while (a < b && IsSpace(text[a])) ++a;
    while (b > a && IsSpace(text[b - 1])) --b;
    long pin = 0;
    if (!Number(text + a, b - a, 0, chipset::kGpioGroups[kLevelGroups - 1].last_pin, &pin) ||
        !AddPin(pin, &mask)) {
      return false;
    }
    i = end + 1;
  }
  *static_cast<KickMask*>(out) = mask;
  return true;
}

}  // namespace

KickMask DefaultKickMask() {
  KickMask mask{};
  for (int pin : kDefaultKickPins) AddPin(pin, &mask);
  return mask;
}

bool ParseOnTime(const char* text, size_t length, int* on_time_ms) {
  return EachValue(text, length, "max_on_ms", TakeOnTime, on_time_ms);
}

bool ParseKickPins(const char* text, size_t length, KickMask* mask) {
  return EachValue(text, length, "kick_pins", TakeKickPins, mask);
}

}  // namespace portd
