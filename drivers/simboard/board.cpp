#include "drivers/simboard/board.h"

#include <cctype>
#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "drivers/settings_lines.h"

namespace simboard {

namespace {

// The board's own copy of the register map, not hw/chipset.h (only the decoded family comes
// from there, board.h): an oracle shares no code with what it checks, so a wrong offset
// there shows up here as a wrong transfer.
constexpr uint16_t CONFIG_ADDRESS = 0xCF8;
constexpr uint16_t CONFIG_DATA = 0xCFC;
constexpr uint32_t kConfigEnable = 0x80000000;
constexpr uint32_t kConfigRegisterField = 0xFF;  // the low byte: the register offset
constexpr uint32_t kConfigRegisterMask = 0xFC;   // the offset of a whole 32-bit register
constexpr uint32_t kBridgeAddress = 0x8000F800;  // bus 0, device 31, function 0
constexpr uint32_t VID = 0x00;
constexpr uint32_t GPIOBASE = 0x48;
constexpr uint32_t GC = 0x4C;
constexpr uint32_t kFloatingBus = 0xFFFFFFFF;
constexpr int kGroups = 3;
constexpr int kPinsPerGroup = 32;
constexpr int kPinCount = 68;

// GPIO_USE_SEL, GP_IO_SEL and GP_LVL, then their 2 and 3 forms.
struct GroupOffsets {
  uint16_t use_sel, io_sel, level;
};
constexpr GroupOffsets kGroupOffsets[kGroups] = {
    {0x00, 0x04, 0x0C}, {0x30, 0x34, 0x38}, {0x40, 0x44, 0x48}};

bool PinInBank(int pin) { return pin >= 0 && pin < kPinCount; }
uint32_t PinBit(int pin) { return uint32_t{1} << (pin % kPinsPerGroup); }

using settings_lines::Lower;
using settings_lines::Trim;

std::optional<uint32_t> ParseNumber(const std::string& text) {
  std::string s = Lower(Trim(text));
  int base = 10;
  if (s.size() > 2 && s[0] == '0' && s[1] == 'x') {
    s = s.substr(2);
    base = 16;
  }
  uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v > UINT32_MAX) {
    return std::nullopt;
  }
  return static_cast<uint32_t>(v);
}

std::optional<bool> ParseBool(const std::string& text) {
  const std::string s = Lower(Trim(text));
  if (s == "1" || s == "true" || s == "yes") return true;
  if (s == "0" || s == "false" || s == "no") return false;
  return std::nullopt;
}

std::vector<int> ParsePins(const std::string& text) {
  std::vector<int> pins;
  std::stringstream list(text);
  std::string item;
  while (std::getline(list, item, ',')) {
    if (auto n = ParseNumber(item); n && PinInBank(static_cast<int>(*n))) {
      pins.push_back(static_cast<int>(*n));
    }
  }
  return pins;
}

}  // namespace

BoardConfig ParseBoardFile(const std::string& text) {
  BoardConfig c;
  // Pin edits apply after the whole section so that they edit whatever the register
  // words ended up as, whatever the key order.
  std::vector<std::pair<std::string, std::vector<int>>> pin_edits;
  settings_lines::ForEachKey(text, "board", [&](const std::string& key, const std::string& value) {
    auto set_number = [&](uint32_t& field) {
      if (auto n = ParseNumber(value)) field = *n;
    };
    auto set_bool = [&](bool& field) {
      if (auto b = ParseBool(value)) field = *b;
    };
    auto group_word = [&](const char* prefix) -> int {
      const std::string p = prefix;
      if (key.size() == p.size() + 1 && key.compare(0, p.size(), p) == 0 && key.back() >= '0' &&
          key.back() < '0' + kGroups) {
        return key.back() - '0';
      }
      return -1;
    };

    if (key == "vendor_device") {
      set_number(c.vendor_device);
    } else if (key == "empty_slot") {
      set_bool(c.empty_slot);
    } else if (key == "gpio_base") {
      set_number(c.gpio_base_reg);
    } else if (key == "gpio_control") {
      set_number(c.gpio_control);
    } else if (key == "init_fails") {
      set_bool(c.init_fails);
    } else if (key == "reads_store_nothing") {
      set_bool(c.reads_store_nothing);
    } else if (key == "shutdown_throws") {
      set_bool(c.shutdown_throws);
    } else if (key == "shutdown_faults") {
      set_bool(c.shutdown_faults);
    } else if (key == "shutdown_raises") {
      set_bool(c.shutdown_raises);
    } else if (int g = group_word("use_sel"); g >= 0) {
      set_number(c.use_sel[g]);
    } else if (int g = group_word("io_sel"); g >= 0) {
      set_number(c.io_sel[g]);
    } else if (int g = group_word("level"); g >= 0) {
      set_number(c.level[g]);
    } else if (key == "jammed") {
      set_bool(c.jammed);
    } else if (key == "start_open") {
      set_bool(c.start_open);
    } else if (key == "auto_shut_ms") {
      // Whole numbers may be hex like everything else; fractions are decimal.
      double ms = 0;
      if (auto n = ParseNumber(value)) {
        c.auto_shut_ms = *n;
      } else if (auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
                 ec == std::errc() && end == value.data() + value.size() && ms >= 0) {
        c.auto_shut_ms = ms;
      }
    } else if (key == "steer_file") {
      c.steer_file = value;
    } else if (key == "log") {
      c.log_file = value;
    } else if (key == "log_limit_kib") {
      set_number(c.log_limit_kib);
    } else if (key == "not_gpio" || key == "as_input" || key == "as_output") {
      pin_edits.emplace_back(key, ParsePins(value));
    }
  });
  for (const auto& [key, pins] : pin_edits) {
    for (int pin : pins) {
      const int g = pin / kPinsPerGroup;
      if (key == "not_gpio") {
        c.use_sel[g] &= ~PinBit(pin);
      } else if (key == "as_input") {
        c.io_sel[g] |= PinBit(pin);
      } else {
        c.io_sel[g] &= ~PinBit(pin);
      }
    }
  }
  return c;
}

Board::Board(BoardConfig config, Clock clock)
    : config_(std::move(config)), clock_(std::move(clock)) {
  for (int g = 0; g < kGroups; ++g) {
    use_sel_[g] = config_.use_sel[g];
    io_sel_[g] = config_.io_sel[g];
    level_[g] = config_.level[g];
  }
  kick_armed_.assign(config_.kick_pairs.size(), false);
  // Pin the log down now: a later change of directory must not split it in two.
  if (!config_.log_file.empty()) {
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(config_.log_file, ec);
    log_path_ = ec ? config_.log_file : absolute.string();
  }
  if (config_.start_open) OpenDrawer();
}

bool Board::InitializeWinIo() {
  ++init_calls_;
  initialised_ = !config_.init_fails;
  Log({Transfer::Kind::Init, clock_(), 0, 0, initialised_});
  return initialised_;
}

void Board::ShutdownWinIo() {
  ++shutdown_calls_;
  initialised_ = false;
  Log({Transfer::Kind::Shutdown, clock_(), 0, 0, true});
  if (config_.shutdown_throws) throw std::runtime_error("simulated shutdown failure");
}

bool Board::GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
  // A failed call never reaches the board, so it has no side effects either.
  if (!initialised_ || config_.reads_store_nothing || size != 4 || value == nullptr) {
    Log({Transfer::Kind::Read, clock_(), port, 0, false});
    return false;
  }
  *value = ReadRegister(port);
  Log({Transfer::Kind::Read, clock_(), port, *value, true});
  return true;
}

bool Board::SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
  const bool ok = initialised_ && size == 4;
  if (ok) WriteRegister(port, value);
  Log({Transfer::Kind::Write, clock_(), port, value, ok});
  return ok;
}

bool Board::DrawerOpen() {
  if (drawer_open_ && config_.auto_shut_ms && clock_() - opened_at_ms_ >= *config_.auto_shut_ms) {
    drawer_open_ = false;
  }
  return drawer_open_;
}

void Board::ShutDrawer() { drawer_open_ = false; }

void Board::OpenDrawer() {
  if (DrawerOpen()) return;  // opening an open drawer does not restart its auto-shut
  drawer_open_ = true;
  opened_at_ms_ = clock_();
}

void Board::Log(const Transfer& t) {
  if (config_.keep_transfers) transfers_.push_back(t);
  if (log_path_.empty()) return;
  // Kept open, each line flushed: the program may be killed at any moment, and opening the
  // file for every line would put the cost of a file open (large under Wine) inside every
  // pulse being timed. Binary, so that the lines end the same on Windows.
  if (!log_) log_.reset(std::fopen(log_path_.c_str(), "ab"));
  if (!log_) return;
  std::fprintf(log_.get(), "%s\n", FormatTransfer(t).c_str());
  std::fflush(log_.get());
  const long size = std::ftell(log_.get());
  if (config_.log_limit_kib != 0 && size >= 0 &&
      static_cast<uint64_t>(size) >= uint64_t{config_.log_limit_kib} * 1024) {
    RotateLog();
  }
}

void Board::RotateLog() {
  log_.reset();  // the next line opens a new one
  const std::filesystem::path older = log_path_ + ".1";
  std::error_code ec;
  // Removed first: a rename onto an existing file fails on Windows.
  std::filesystem::remove(older, ec);
  std::filesystem::rename(log_path_, older, ec);
}

uint16_t Board::BankBase() const {
  return static_cast<uint16_t>(config_.gpio_base_reg & kDecodedFamily.base_mask);
}

uint32_t Board::ReadRegister(uint16_t port) {
  if (port == CONFIG_ADDRESS) return cf8_;
  if (port == CONFIG_DATA) {
    if ((cf8_ & kConfigEnable) == 0 || config_.empty_slot ||
        (cf8_ & ~kConfigRegisterField) != kBridgeAddress) {
      return kFloatingBus;
    }
    switch (cf8_ & kConfigRegisterMask) {
      case VID:
        return config_.vendor_device;
      case GPIOBASE:
        return config_.gpio_base_reg;
      case GC:
        return config_.gpio_control;
      default:
        return 0;
    }
  }
  const uint16_t base = BankBase();
  if (base == 0 || port < base || port >= base + kDecodedFamily.window_length) return kFloatingBus;
  const uint16_t offset = port - base;
  for (int g = 0; g < kGroups; ++g) {
    if (offset == kGroupOffsets[g].use_sel) return use_sel_[g];
    if (offset == kGroupOffsets[g].io_sel) return io_sel_[g];
    if (offset == kGroupOffsets[g].level) {
      ApplySteering();
      return (level_[g] & ~io_sel_[g]) | (InputLevels(g) & io_sel_[g]);
    }
  }
  return 0;
}

void Board::WriteRegister(uint16_t port, uint32_t value) {
  if (port == CONFIG_ADDRESS) {
    cf8_ = value;
    return;
  }
  const uint16_t base = BankBase();
  if (base == 0 || port < base || port >= base + kDecodedFamily.window_length) return;
  const uint16_t offset = port - base;
  for (int g = 0; g < kGroups; ++g) {
    if (offset == kGroupOffsets[g].use_sel) use_sel_[g] = value;
    if (offset == kGroupOffsets[g].io_sel) io_sel_[g] = value;
    if (offset == kGroupOffsets[g].level) {
      level_[g] = (level_[g] & io_sel_[g]) | (value & ~io_sel_[g]);
    }
  }
  UpdateKicks();
}

uint32_t Board::InputLevels(int group) {
  uint32_t levels = config_.level[group];
  const bool open = DrawerOpen();
  for (int pin : config_.sense_pins) {
    if (!PinInBank(pin) || pin / kPinsPerGroup != group) continue;
    levels = open ? (levels | PinBit(pin)) : (levels & ~PinBit(pin));
  }
  return levels;
}

bool Board::DrivenHigh(int pin) const {
  if (!PinInBank(pin)) return false;
  const int g = pin / kPinsPerGroup;
  const uint32_t bit = PinBit(pin);
  // A line in its native function or set as input is not driven by the level latch.
  return (use_sel_[g] & bit) && !(io_sel_[g] & bit) && (level_[g] & bit);
}

void Board::UpdateKicks() {
  for (size_t i = 0; i < config_.kick_pairs.size(); ++i) {
    const auto [a, b] = config_.kick_pairs[i];
    if (DrivenHigh(a) && DrivenHigh(b)) {
      kick_armed_[i] = true;
    } else if (kick_armed_[i] && !DrivenHigh(a) && !DrivenHigh(b)) {
      kick_armed_[i] = false;
      if (!config_.jammed) OpenDrawer();
    }
  }
}

void Board::ApplySteering() {
  if (config_.steer_file.empty()) return;
  std::error_code ec;
  if (!std::filesystem::exists(config_.steer_file, ec)) return;
  std::string word;
  {
    std::ifstream in(config_.steer_file);
    in >> word;
  }
  // An empty file may still be being written; leave it for the next read.
  if (word.empty()) return;
  word = Lower(word);
  if (word == "shut") {
    ShutDrawer();
  } else if (word == "open") {
    OpenDrawer();
  }
  std::filesystem::remove(config_.steer_file, ec);
}

// One line per transfer, fixed columns so that sscanf("%lf %s") and awk can split it:
//   cols 1-10  time in ms since the board was created, "%10.3f"
//   then       INIT ok | INIT fail | SHUTDOWN
//              IN   pppp vvvvvvvv   (value "--------" when the read stored nothing)
//              OUT  pppp vvvvvvvv   (" rejected" appended when the write was refused)
// Ports are four and values eight upper-case hex digits.
std::string FormatTransfer(const Transfer& t) {
  char line[64];
  switch (t.kind) {
    case Transfer::Kind::Init:
      std::snprintf(line, sizeof line, "%10.3f INIT %s", t.time_ms, t.ok ? "ok" : "fail");
      break;
    case Transfer::Kind::Shutdown:
      std::snprintf(line, sizeof line, "%10.3f SHUTDOWN", t.time_ms);
      break;
    case Transfer::Kind::Read:
      if (t.ok) {
        std::snprintf(line, sizeof line, "%10.3f IN   %04X %08X", t.time_ms, unsigned{t.port},
                      unsigned{t.value});
      } else {
        std::snprintf(line, sizeof line, "%10.3f IN   %04X --------", t.time_ms, unsigned{t.port});
      }
      break;
    case Transfer::Kind::Write:
      std::snprintf(line, sizeof line, "%10.3f OUT  %04X %08X%s", t.time_ms, unsigned{t.port},
                    unsigned{t.value}, t.ok ? "" : " rejected");
      break;
  }
  return line;
}

std::optional<Transfer> ParseTransfer(std::string_view line) {
  // Read loosely, then accept only what writes the very same line again: one format, kept
  // in one place.
  const std::string text(line);
  double time_ms = 0;
  char kind[16] = {};
  int used = 0;
  if (std::sscanf(text.c_str(), "%lf %15s%n", &time_ms, kind, &used) != 2) return std::nullopt;
  const std::string_view kind_text(kind);
  const std::string rest = text.substr(static_cast<size_t>(used));
  Transfer t{Transfer::Kind::Init, time_ms};
  unsigned port = 0;
  unsigned value = 0;
  if (kind_text == "INIT") {
    t.ok = rest == " ok";
  } else if (kind_text == "SHUTDOWN") {
    t.kind = Transfer::Kind::Shutdown;
  } else if (kind_text == "IN") {
    t.kind = Transfer::Kind::Read;
    t.ok = rest.find("--------") == std::string::npos;
    if (std::sscanf(rest.c_str(), "%4X %8X", &port, &value) < 1) return std::nullopt;
  } else if (kind_text == "OUT") {
    t.kind = Transfer::Kind::Write;
    t.ok = rest.find(" rejected") == std::string::npos;
    if (std::sscanf(rest.c_str(), "%4X %8X", &port, &value) != 2) return std::nullopt;
  } else {
    return std::nullopt;
  }
  t.port = static_cast<uint16_t>(port);
  t.value = value;
  if (FormatTransfer(t) != line) return std::nullopt;
  return t;
}

}  // namespace simboard
