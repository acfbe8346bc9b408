// Fuzz target: any bytes as the simulated board's file (WinIo32.sys). The parsed
// configuration is checked field by field against a reading of the board file's rules of
// our own (README, "The simulated board"), and a board built from it must behave as the
// README's table says: initialisation, the bridge's registers, reads that store nothing,
// the drawer's kick, sense, jam, auto-shut and a throwing shutdown.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "drivers/simboard/board.h"

namespace {

using simboard::BoardConfig;

[[noreturn]] void Fail(const char* what, const std::string& detail = "") {
  std::fprintf(stderr, "board_file_fuzz: %s %s\n", what, detail.c_str());
  std::abort();
}

// ---- the oracle: the file's rules -----------------------------------------------------
bool Space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Strip(std::string_view s) {
  while (!s.empty() && Space(s.front())) s.remove_prefix(1);
  while (!s.empty() && Space(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

// A comment starts at ';' or '#' at the start of a line or after a blank.
std::string_view WithoutComment(std::string_view line) {
  for (size_t i = 0; i < line.size(); ++i) {
    const bool mark = line[i] == ';' || line[i] == '#';
    if (mark && (i == 0 || line[i - 1] == ' ' || line[i - 1] == '\t')) return line.substr(0, i);
  }
  return line;
}

bool Digits(std::string_view s, std::string_view set) {
  return !s.empty() && s.find_first_not_of(set) == std::string_view::npos;
}

// Decimal, or hexadecimal behind 0x; 32 bits at most. Judged on the digit strings.
std::optional<uint32_t> Number(std::string_view text) {
  const std::string s = Lowered(Strip(text));
  std::string_view d(s);
  std::string_view limit = "4294967295";
  int base = 10;
  if (d.size() > 2 && d.starts_with("0x")) {
    d.remove_prefix(2);
    limit = "ffffffff";
    base = 16;
    if (!Digits(d, "0123456789abcdef")) return std::nullopt;
  } else if (!Digits(d, "0123456789")) {
    return std::nullopt;
  }
  const size_t nz = d.find_first_not_of('0');
  d = nz == std::string_view::npos ? std::string_view("0") : d.substr(nz);
  if (d.size() > limit.size() || (d.size() == limit.size() && d > limit)) return std::nullopt;
  return static_cast<uint32_t>(std::stoull(std::string(d), nullptr, base));
}

std::optional<bool> Flag(std::string_view text) {
  const std::string s = Lowered(Strip(text));
  if (s == "1" || s == "true" || s == "yes") return true;
  if (s == "0" || s == "false" || s == "no") return false;
  return std::nullopt;
}

struct Expected {
  BoardConfig c;
  bool auto_shut_checked = true;  // false after a fraction in a form the rules do not name
};

// A plain decimal number, a fraction allowed ("2.5", ".5", "3.", "99999999999"): the form
// the README's milliseconds take.
bool PlainFraction(std::string_view s) {
  size_t dot = s.find('.');
  if (dot == std::string_view::npos) dot = s.size();
  if (s.find('.', dot + 1) != std::string_view::npos) return false;
  const std::string_view a = s.substr(0, dot), b = s.substr(std::min(dot + 1, s.size()));
  return (a.empty() || Digits(a, "0123456789")) && (b.empty() || Digits(b, "0123456789")) &&
         !(a.empty() && b.empty());
}

Expected Read(std::string_view file) {
  Expected e;
  BoardConfig& c = e.c;
  std::vector<std::pair<std::string, std::string>> pin_lines;
  bool in_board = false;
  size_t at = 0;
  while (at < file.size()) {
    size_t end = file.find('\n', at);
    if (end == std::string_view::npos) end = file.size();
    const std::string_view line = Strip(WithoutComment(file.substr(at, end - at)));
    at = end + 1;
    if (line.empty()) continue;
    if (line[0] == '[') {
      const size_t close = line.find(']');
      in_board =
          close != std::string_view::npos && Lowered(Strip(line.substr(1, close - 1))) == "board";
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_board || eq == std::string_view::npos) continue;
    const std::string key = Lowered(Strip(line.substr(0, eq)));
    const std::string_view value = Strip(line.substr(eq + 1));
    // Every valid line sets its key, so the last valid one stands; an invalid value
    // changes nothing.
    auto number = [&](uint32_t& f) {
      if (auto n = Number(value)) f = *n;
    };
    auto flag = [&](bool& f) {
      if (auto b = Flag(value)) f = *b;
    };
    static const char* const kWords[] = {"use_sel", "io_sel", "level"};
    uint32_t* const words[] = {c.use_sel, c.io_sel, c.level};
    bool word = false;
    for (int w = 0; w < 3; ++w) {
      for (int g = 0; g < 3; ++g) {
        if (key == std::string(kWords[w]) + static_cast<char>('0' + g)) {
          number(words[w][g]);
          word = true;
        }
      }
    }
    if (word) continue;
    if (key == "vendor_device") number(c.vendor_device);
    if (key == "empty_slot") flag(c.empty_slot);
    if (key == "gpio_base") number(c.gpio_base_reg);
    if (key == "gpio_control") number(c.gpio_control);
    if (key == "init_fails") flag(c.init_fails);
    if (key == "reads_store_nothing") flag(c.reads_store_nothing);
    if (key == "shutdown_throws") flag(c.shutdown_throws);
    if (key == "jammed") flag(c.jammed);
    if (key == "start_open") flag(c.start_open);
    if (key == "steer_file") c.steer_file = value;
    if (key == "log") c.log_file = value;
    if (key == "not_gpio" || key == "as_input" || key == "as_output")
      pin_lines.emplace_back(key, value);
    if (key == "auto_shut_ms") {
      if (auto n = Number(value)) {
        c.auto_shut_ms = *n;
      } else if (PlainFraction(value)) {
        c.auto_shut_ms = std::strtod(std::string(value).c_str(), nullptr);
      } else if (value.find_first_of("eEiInN") != std::string_view::npos ||
                 value.starts_with('-')) {
        e.auto_shut_checked = false;  // exponents, infinities, negative zero: not named
      }
    }
  }
  // The pin lists edit the final register words, in file order.
  for (const auto& [key, list] : pin_lines) {
    size_t from = 0;
    while (from <= list.size()) {
      size_t comma = list.find(',', from);
      if (comma == std::string::npos) comma = list.size();
      const auto n = Number(std::string_view(list).substr(from, comma - from));
      from = comma + 1;
      if (!n || *n > 67) continue;
      const uint32_t bit = uint32_t{1} << (*n % 32);
      const uint32_t g = *n / 32;
      if (key == "not_gpio") c.use_sel[g] &= ~bit;
      if (key == "as_input") c.io_sel[g] |= bit;
      if (key == "as_output") c.io_sel[g] &= ~bit;
    }
  }
  return e;
}

void CheckFields(const BoardConfig& got, const Expected& want) {
  const BoardConfig& w = want.c;
  auto same = [](const char* name, uint64_t a, uint64_t b) {
    if (a != b) Fail(name, std::to_string(a) + " != " + std::to_string(b));
  };
  same("vendor_device", got.vendor_device, w.vendor_device);
  same("empty_slot", got.empty_slot, w.empty_slot);
  same("gpio_base", got.gpio_base_reg, w.gpio_base_reg);
  same("gpio_control", got.gpio_control, w.gpio_control);
  same("init_fails", got.init_fails, w.init_fails);
  same("reads_store_nothing", got.reads_store_nothing, w.reads_store_nothing);
  same("shutdown_throws", got.shutdown_throws, w.shutdown_throws);
  for (int g = 0; g < 3; ++g) {
    same("use_sel", got.use_sel[g], w.use_sel[g]);
    same("io_sel", got.io_sel[g], w.io_sel[g]);
    same("level", got.level[g], w.level[g]);
  }
  same("jammed", got.jammed, w.jammed);
  same("start_open", got.start_open, w.start_open);
  if (got.kick_pairs != w.kick_pairs || got.sense_pins != w.sense_pins) Fail("the wiring changed");
  if (got.steer_file != w.steer_file) Fail("steer_file", got.steer_file);
  if (got.log_file != w.log_file) Fail("log", got.log_file);
  if (want.auto_shut_checked) {
    const bool a = got.auto_shut_ms.has_value(), b = w.auto_shut_ms.has_value();
    if (a != b || (a && *got.auto_shut_ms != *w.auto_shut_ms)) Fail("auto_shut_ms");
  } else if (got.auto_shut_ms && !(*got.auto_shut_ms >= 0)) {
    Fail("auto_shut_ms below zero");
  }
}

// ---- the board built from it ------------------------------------------------------------
// The bridge's address and the bank's layout, kept here apart from the model on purpose:
// the checks must not take the model's word for them.
constexpr uint16_t kAddressPort = 0x0CF8, kDataPort = 0x0CFC;
constexpr uint32_t kBridge = 0x8000F800;
constexpr uint16_t kLevel[3] = {0x0C, 0x38, 0x48};

struct Probe {
  simboard::Board& board;
  std::optional<uint32_t> Read(uint16_t port) {
    uint32_t v = 0x5A5A5A5A;
    if (!board.GetPortVal(port, &v, 4)) {
      if (v != 0x5A5A5A5A) Fail("a failed read stored a value");
      return std::nullopt;
    }
    return v;
  }
  uint32_t Bridge(uint32_t reg) {
    if (!board.SetPortVal(kAddressPort, kBridge | reg, 4)) Fail("configuration address refused");
    const auto v = Read(kDataPort);
    if (!v) Fail("bridge read stored nothing");
    return *v;
  }
};

bool Bit(const uint32_t* words, int pin) { return (words[pin / 32] >> (pin % 32)) & 1u; }

void CheckBoard(BoardConfig config) {
  config.log_file.clear();  // nothing of the input reaches the file system
  config.steer_file.clear();
  double now = 0;
  simboard::Board board(config, [&now] { return now; });
  Probe probe{board};
  if (board.InitializeWinIo() == config.init_fails) Fail("init_fails");
  if (!config.init_fails && config.reads_store_nothing) {
    if (probe.Read(kDataPort)) Fail("reads_store_nothing: a read stored a value");
  }
  if (!config.init_fails && !config.reads_store_nothing) {
    const uint32_t all = 0xFFFFFFFF;
    if (probe.Bridge(0x00) != (config.empty_slot ? all : config.vendor_device))
      Fail("register 0x00");
    if (probe.Bridge(0x48) != (config.empty_slot ? all : config.gpio_base_reg))
      Fail("register 0x48");
    if (probe.Bridge(0x4C) != (config.empty_slot ? all : config.gpio_control))
      Fail("register 0x4C");

    const uint16_t base = static_cast<uint16_t>(config.gpio_base_reg & 0xFF80);
    auto input = [&](int pin) { return Bit(config.use_sel, pin) && Bit(config.io_sel, pin); };
    auto output = [&](int pin) { return Bit(config.use_sel, pin) && !Bit(config.io_sel, pin); };
    auto sense_high = [&] {
      const auto v = probe.Read(static_cast<uint16_t>(base + kLevel[0]));
      return v && ((*v >> 1) & 1u);
    };
    // A drawer that shuts itself at once is shut by the first look.
    const bool shuts_at_once = config.auto_shut_ms && *config.auto_shut_ms <= 0;
    if (base != 0 && input(1)) {
      if (sense_high() != (config.start_open && !shuts_at_once)) Fail("start_open: sense pin 1");
      board.ShutDrawer();
      if (sense_high()) Fail("sense pin 1 high with the drawer shut");
      // Both lines of a pair high, then both low.
      for (const auto& [a, b] : config.kick_pairs) {
        if (!output(a) || !output(b) || a / 32 != b / 32) continue;
        now = 0;  // each kick on a fresh clock, so that the auto-shut sum is exact
        const uint16_t port = static_cast<uint16_t>(base + kLevel[a / 32]);
        const uint32_t lines = (uint32_t{1} << (a % 32)) | (uint32_t{1} << (b % 32));
        const auto was = probe.Read(port);
        if (!was) Fail("level read stored nothing");
        board.SetPortVal(port, *was | lines, 4);
        board.SetPortVal(port, *was & ~lines, 4);
        const bool opens = !config.jammed && !shuts_at_once;
        if (sense_high() != opens)
          Fail(config.jammed ? "jammed drawer opened" : "a kick did not open");
        if (opens && config.auto_shut_ms && std::isfinite(*config.auto_shut_ms)) {
          now = *config.auto_shut_ms;
          if (sense_high()) Fail("auto_shut_ms: still open");
        }
        board.ShutDrawer();
      }
    }
  }
  bool threw = false;
  try {
    board.ShutdownWinIo();
  } catch (const std::exception&) {
    threw = true;
  }
  if (threw != config.shutdown_throws) Fail("shutdown_throws");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const BoardConfig parsed = simboard::ParseBoardFile(text);
  CheckFields(parsed, Read(text));
  CheckBoard(parsed);
  return 0;
}
