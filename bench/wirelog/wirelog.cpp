// Reads the simulated board's transfer log and prints what the program did on the wires, as
// key=value records, one a line: a record per pulse (what=pulse) and one for the whole range
// (what=wire), which also names the profile's pulse width. The wiring is the profile's.
//   wirelog --profile NAME [--from LINE] [--to LINE] [--base PORT] [--poll-ms MS] LOG
// Lines FROM+1 to TO of LOG are read (all by default). A pulse is the kick lines' writes
// from the first raising to the last lowering, with the read before and the read after each
// (read-write-read); a tick is a read of the sense line's level register outside a pulse.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/simboard/board.h"
#include "hw/chipset.h"
#include "profiles/profile.h"

namespace {

using simboard::Transfer;
using Kind = Transfer::Kind;

struct Line {
  long number;  // in the log, from 1
  Transfer t;
};

// A pin's level register and its bit there.
struct Pin {
  uint16_t port;
  uint32_t bit;
};

std::optional<Pin> LevelOf(uint16_t base, int pin) {
  for (const chipset::GpioGroup& g : chipset::kGpioGroups) {
    if (pin >= g.first_pin && pin <= g.last_pin) {
      return Pin{static_cast<uint16_t>(base + g.lvl), uint32_t{1} << (pin - g.first_pin)};
    }
  }
  return std::nullopt;
}

struct Pulse {
  size_t first = 0, last = 0;  // its first and last kick write, in the range's lines
  double raised[2] = {-1, -1}, lowered[2] = {-1, -1};  // per kick line
  double all_high = -1, first_low = -1;
  bool complete = false;
};

// Median and 99th percentile (nearest rank) of `v`; -1 for none.
struct Spread {
  double median = -1, p99 = -1, max = -1;
};
Spread SpreadOf(std::vector<double> v) {
  Spread s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  s.median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  s.p99 = v[static_cast<size_t>(std::ceil(0.99 * static_cast<double>(n))) - 1];
  s.max = v.back();
  return s;
}

int Usage() {
  std::string names;
  for (const Profile* p : profiles::All()) {
    if (!names.empty()) names += '|';
    for (const char* c = p->name; *c; ++c) {
      names += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    }
  }
  std::fprintf(stderr,
               "usage: wirelog --profile %s [--from LINE] [--to LINE] [--base PORT] "
               "[--poll-ms MS] LOG\n",
               names.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  const Profile* profile = nullptr;
  long from = 0, to = -1;
  // The simulated board's bank, unless told otherwise.
  uint16_t base = simboard::BoardConfig{}.gpio_base_reg & simboard::kDecodedFamily.base_mask;
  double poll_ms = 200;  // Timer1's interval
  const char* path = nullptr;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (arg == "--profile" && value) {
      profile = profiles::ByName(value);
      if (!profile) return Usage();
    } else if (arg == "--from" && value) {
      from = std::strtol(value, nullptr, 10);
    } else if (arg == "--to" && value) {
      to = std::strtol(value, nullptr, 10);
    } else if (arg == "--base" && value) {
      base = static_cast<uint16_t>(std::strtoul(value, nullptr, 0));
    } else if (arg == "--poll-ms" && value) {
      poll_ms = std::strtod(value, nullptr);
    } else if (!path && arg.substr(0, 2) != "--") {
      path = argv[i];
      continue;
    } else {
      return Usage();
    }
    ++i;
  }
  if (!profile || !path || poll_ms <= 0) return Usage();
  const std::optional<Pin> kick[2] = {LevelOf(base, profile->signal1_gpio),
                                      LevelOf(base, profile->signal2_gpio)};
  const std::optional<Pin> sense = LevelOf(base, profile->draw_status_gpio);
  if (!kick[0] || !kick[1] || !sense) {
    std::fprintf(stderr, "wirelog: the profile's pins lie outside the bank\n");
    return 2;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "wirelog: cannot read %s\n", path);
    return 1;
  }

  // The range's transfers; a line the board would not write (a half-written last one) is
  // counted and left out.
  std::vector<Line> lines;
  long number = 0, unreadable = 0, inits = 0, shutdowns = 0;
  const char* last = "none";
  double last_ms = -1;
  std::string text;
  while (std::getline(in, text)) {
    ++number;
    if (number <= from) continue;
    if (to >= 0 && number > to) break;
    const std::optional<Transfer> t = simboard::ParseTransfer(text);
    if (!t) {
      ++unreadable;
      continue;
    }
    last_ms = t->time_ms;
    if (t->kind == Kind::Init) ++inits, last = "INIT";
    if (t->kind == Kind::Shutdown) ++shutdowns, last = "SHUTDOWN";
    if (t->kind == Kind::Read) last = "IN";
    if (t->kind == Kind::Write) last = "OUT";
    if (t->kind == Kind::Read || t->kind == Kind::Write) lines.push_back({number, *t});
  }

  const auto is_kick_port = [&](uint16_t port) {
    return port == kick[0]->port || port == kick[1]->port;
  };
  // The pulses, from the levels the accepted writes leave on the kick lines.
  std::vector<Pulse> pulses;
  std::vector<bool> in_pulse(lines.size());
  bool high[2] = {false, false};
  long kick_writes = 0, rejected = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Transfer& t = lines[i].t;
    if (t.kind != Kind::Write) continue;
    if (!t.ok) ++rejected;
    if (!is_kick_port(t.port)) continue;
    ++kick_writes;
    if (!pulses.empty() && !pulses.back().complete) pulses.back().last = i;
    if (!t.ok) continue;
    const bool was[2] = {high[0], high[1]};
    for (int k = 0; k < 2; ++k) {
      if (t.port == kick[k]->port) high[k] = (t.value & kick[k]->bit) != 0;
    }
    if (!was[0] && !was[1] && (high[0] || high[1])) pulses.push_back({i, i});
    if (pulses.empty() || pulses.back().complete) continue;
    Pulse& p = pulses.back();
    for (int k = 0; k < 2; ++k) {
      if (!was[k] && high[k] && p.raised[k] < 0) p.raised[k] = t.time_ms;
      if (was[k] && !high[k] && p.lowered[k] < 0) p.lowered[k] = t.time_ms;
    }
    if (high[0] && high[1] && p.all_high < 0) p.all_high = t.time_ms;
    if ((was[0] || was[1]) && !(high[0] && high[1]) && p.first_low < 0) p.first_low = t.time_ms;
    if (!high[0] && !high[1]) p.complete = true;
  }
  for (const Pulse& p : pulses) {
    const size_t a = p.first > 0 ? p.first - 1 : 0;
    const size_t b = std::min(p.last + 1, lines.size() - 1);
    for (size_t i = a; i <= b; ++i) in_pulse[i] = true;
  }

  // Each pulse, with the read-write-read around each of its kick writes.
  double previous_end = -1;
  for (size_t n = 0; n < pulses.size(); ++n) {
    const Pulse& p = pulses[n];
    const size_t a = p.first > 0 ? p.first - 1 : 0;
    const size_t b = std::min(p.last + 1, lines.size() - 1);
    std::string signature;
    std::vector<double> gaps_us;
    for (size_t i = a; i <= b; ++i) {
      const Transfer& t = lines[i].t;
      if (!signature.empty()) signature += ",";
      signature += t.kind == Kind::Read ? "IN" : "OUT";
      if (!is_kick_port(t.port)) {
        char port[8];
        std::snprintf(port, sizeof port, ":%04X", unsigned{t.port});
        signature += port;
      }
      if (t.kind == Kind::Write && is_kick_port(t.port)) {
        if (i > 0) gaps_us.push_back((t.time_ms - lines[i - 1].t.time_ms) * 1000);
        if (i + 1 < lines.size()) gaps_us.push_back((lines[i + 1].t.time_ms - t.time_ms) * 1000);
      }
    }
    const auto span = [](double from_ms, double to_ms) {
      return from_ms >= 0 && to_ms >= 0 ? to_ms - from_ms : -1;
    };
    const double start = lines[p.first].t.time_ms;
    const double end = p.complete ? lines[p.last].t.time_ms : -1;
    std::printf(
        "what=pulse n=%zu line=%ld end_line=%ld complete=%d start_ms=%.3f end_ms=%.3f "
        "width_ms=%.3f "
        "width2_ms=%.3f both_high_ms=%.3f off_ms=%.3f transfers=%zu signature=%s gap_us=%.1f\n",
        n + 1, lines[a].number, lines[b].number, p.complete ? 1 : 0, start, end,
        span(p.raised[0], p.lowered[0]), span(p.raised[1], p.lowered[1]),
        span(p.all_high, p.first_low), span(previous_end, start), b - a + 1, signature.c_str(),
        SpreadOf(gaps_us).median);
    previous_end = end;
  }

  // The ticks, and the slots of the poll's grid that got none: late ticks are not made up
  // for, so a slot a pulse's sleep covers goes without, and is counted apart.
  std::vector<double> ticks;
  std::vector<bool> touches;  // a kick write lies between this tick and the one before
  long others = 0, outside = 0;
  bool kicked = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    const Transfer& t = lines[i].t;
    if (t.kind == Kind::Write && is_kick_port(t.port)) kicked = true;
    if (in_pulse[i]) continue;
    ++outside;
    if (t.kind != Kind::Read || t.port != sense->port) {
      ++others;
      continue;
    }
    ticks.push_back(t.time_ms);
    touches.push_back(kicked);
    kicked = false;
  }
  const auto slots = [poll_ms](double ms) { return std::lround(ms / poll_ms); };
  std::vector<double> periods, quiet;
  long lost = 0, lost_in_pulses = 0;
  for (size_t k = 1; k < ticks.size(); ++k) {
    periods.push_back(ticks[k] - ticks[k - 1]);
    if (!touches[k]) quiet.push_back(ticks[k] - ticks[k - 1]);
    // From the tick before the pulse to the second after it: the first after comes late.
    if (touches[k] && k + 1 < ticks.size())
      lost_in_pulses += slots(ticks[k + 1] - ticks[k - 1]) - 2;
  }
  if (ticks.size() > 1) lost = slots(ticks.back() - ticks.front()) - long(ticks.size() - 1);
  // Outside the pulses, each run of ticks between two pulses' spans on its own: the grid a
  // late tick after a pulse starts may sit half a slot off the one before, which the whole
  // span's rounding would charge to the quiet ticks; and a run whose ticks come early to
  // catch the grid up has lost none, rather than fewer than none.
  long lost_outside = 0;
  const auto near_pulse = [&](size_t k) { return touches[k] || touches[k - 1]; };
  for (size_t a = 0; a + 1 < ticks.size();) {
    if (near_pulse(a + 1)) {
      ++a;
      continue;
    }
    size_t b = a + 1;
    while (b + 1 < ticks.size() && !near_pulse(b + 1)) ++b;
    lost_outside += std::max(0L, slots(ticks[b] - ticks[a]) - long(b - a));
    a = b;
  }
  const Spread all = SpreadOf(periods), calm = SpreadOf(quiet);
  const double span_s =
      lines.empty() ? 0 : (lines.back().t.time_ms - lines.front().t.time_ms) / 1000;
  std::printf(
      "what=wire pulse_ms=%u lines=%ld transfers=%zu unreadable=%ld inits=%ld shutdowns=%ld "
      "last=%s last_ms=%.3f span_s=%.1f kick_writes=%ld rejected=%ld pulses=%zu ticks=%zu "
      "others=%ld per_tick=%.4f "
      "period_ms=%.3f p99_ms=%.3f max_ms=%.3f quiet_ms=%.3f quiet_p99_ms=%.3f lost=%ld "
      "lost_in_pulses=%ld lost_outside=%ld\n",
      unsigned{profile->pulse_ms}, number, lines.size(), unreadable, inits, shutdowns, last,
      last_ms, span_s, kick_writes, rejected, pulses.size(), ticks.size(), others,
      ticks.empty() ? 0 : static_cast<double>(outside) / static_cast<double>(ticks.size()),
      all.median, all.p99, all.max, calm.median, calm.p99, lost, lost_in_pulses, lost_outside);
  return 0;
}
