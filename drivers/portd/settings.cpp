/*
 * Turns the settings text into a Settings value. ParseSettings splits the text into lines, drops
 * anything after '#' and the surrounding spaces, and looks the key up in kKeys. That entry's taker
 * checks the value and writes its field only when the value is valid, so a later valid line
 * overrides an earlier one. ParseOnTime and ParseKickPins run the whole parse on defaults and keep
 * one field.
 */
#include "drivers/portd/settings.h"

#include <string.h>

#include "hw/chipset.h"

namespace portd {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r'; }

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

bool TakeOnTime(const char* text, size_t length, Settings* s) {
  long v = 0;
  if (!Number(text, length, kMinOnTimeMs, kMaxOnTimeMs, &v)) return false;
  s->on_time_ms = static_cast<int>(v);
  return true;
}

bool TakeClientIdle(const char* text, size_t length, Settings* s) {
  long v = 0;
  if (!Number(text, length, kMinClientIdleMs, kMaxClientIdleMs, &v)) return false;
  s->client_idle_ms = static_cast<int>(v);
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
bool TakeKickPins(const char* text, size_t length, Settings* s) {
  KickMask mask{};
  size_t i = 0;
  // The `<=` still parses the item after the last comma, and also a value with no items. An empty
  // item fails Number, so "36," or an empty value rejects the whole line.
  while (i <= length) {
    size_t end = i;
    while (end < length && text[end] != ',') ++end;
    size_t a = i, b = end;
    while (a < b && IsSpace(text[a])) ++a;
    while (b > a && IsSpace(text[b - 1])) --b;
    long pin = 0;
    // Pins up to the last group's last pin pass Number, and AddPin then rejects pins that fall
    // between groups.
    if (!Number(text + a, b - a, 0, chipset::kGpioGroups[kLevelGroups - 1].last_pin, &pin) ||
        !AddPin(pin, &mask)) {
      return false;
    }
    i = end + 1;
  }
  // The mask is stored only after every item is accepted, so a bad line keeps the earlier kick
  // pins.
  s->kick = mask;
  return true;
}

struct Key {
  const char* name;
  SettingKey bit;
  bool (*take)(const char* value, size_t length, Settings* s);
};
constexpr Key kKeys[] = {
    {kOnTimeName, kOnTimeKey, TakeOnTime},
    {kKickPinsName, kKickPinsKey, TakeKickPins},
    {kClientIdleName, kClientIdleKey, TakeClientIdle},
};

}  // namespace

unsigned ParseSettings(const char* text, size_t length, Settings* settings) {
  unsigned given = 0;
  size_t i = 0;
  while (i < length) {
    size_t end = i;
    while (end < length && text[end] != '\n') ++end;
    size_t stop = i;
    while (stop < end && text[stop] != '#') ++stop;
    size_t a = i;
    while (a < stop && IsSpace(text[a])) ++a;
    while (stop > a && IsSpace(text[stop - 1])) --stop;
    size_t eq = a;
    while (eq < stop && text[eq] != '=') ++eq;
    size_t key_end = eq;
    while (key_end > a && IsSpace(text[key_end - 1])) --key_end;
    if (eq < stop) {
      size_t p = eq + 1;
      while (p < stop && IsSpace(text[p])) ++p;
      for (const Key& k : kKeys) {
        // The lengths must match, so a key that only starts with a name does not count.
        if (key_end - a == strlen(k.name) && memcmp(text + a, k.name, key_end - a) == 0 &&
            k.take(text + p, stop - p, settings)) {
          given |= k.bit;
        }
      }
    }
    // A last line without '\n' leaves end at length, which ends the loop.
    i = end + 1;
  }
  return given;
}

bool ParseOnTime(const char* text, size_t length, int* on_time_ms) {
  Settings s;
  if (!(ParseSettings(text, length, &s) & kOnTimeKey)) return false;
  *on_time_ms = s.on_time_ms;
  return true;
}

bool ParseKickPins(const char* text, size_t length, KickMask* mask) {
  Settings s;
  if (!(ParseSettings(text, length, &s) & kKickPinsKey)) return false;
  *mask = s.kick;
  return true;
}

}  // namespace portd
