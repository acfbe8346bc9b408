// Simulated controller hub and cash drawer behind the port-I/O interface.
//
// The model is a plain class with an injected clock so that tests can drive it in
// virtual time in-process; winio_exports.cpp wraps one instance behind the ten
// entry points that the program binds by name.
#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hw/chipset.h"

namespace simboard {

// The chip family whose GPIO bank the board decodes: from the program's table, since a
// family is a fact about a chip, not a step of reaching it. The board's transfers, its
// configuration space and its register offsets stay its own (board.cpp), and the bases
// the tests expect are written out as numbers, so a wrong row still fails them.
inline constexpr const chipset::ChipFamily& kDecodedFamily = chipset::kWindow128Family;

// The board's own error-class exception code, in the style of a C++ runtime's ("SIM").
inline constexpr uint32_t kShutdownExceptionCode = 0xE053494D;

// Everything the board file (WinIo32.sys) can say. Defaults describe a healthy
// Intel board whose drawer is wired the way both program profiles expect.
struct BoardConfig {
  // LPC bridge, bus 0 / device 31 / function 0.
  uint32_t vendor_device = 0x27B88086;  // register 0x00
  bool empty_slot = false;              // the whole bridge reads as all ones
  uint32_t gpio_base_reg = 0x00000481;  // register 0x48 (bit 0 = I/O space indicator)
  uint32_t gpio_control = 0x00000010;   // register 0x4C (bit 4 = GPIO enable)

  // Library behaviour.
  bool init_fails = false;           // InitializeWinIo returns false
  bool reads_store_nothing = false;  // GetPortVal returns false and leaves *value alone
  bool shutdown_throws = false;      // ShutdownWinIo throws std::runtime_error
  // The faults a board's C library raises in ShutdownWinIo, after the shutdown is logged.
  // Windows only (structured exceptions); read but without effect elsewhere.
  bool shutdown_faults = false;  // an access violation
  bool shutdown_raises = false;  // RaiseException with kShutdownExceptionCode

  // GPIO bank: the three groups' use-select, I/O-select and level registers start
  // from these words. The defaults select pins 1, 22, 26, 28 (group 0) and 36, 37
  // (group 1) as GPIO, with 1 and 22 inputs and the kick lines outputs.
  uint32_t use_sel[3] = {0x14400002, 0x00000030, 0x00000000};
  uint32_t io_sel[3] = {0x00400002, 0x00000000, 0x00000000};
  uint32_t level[3] = {0, 0, 0};

  // Drawer wiring: a kick is both lines of one pair driven high and then low again.
  // Every sense pin reads high while the drawer is open.
  std::vector<std::pair<int, int>> kick_pairs = {{36, 37}, {26, 28}};
  std::vector<int> sense_pins = {1, 22};
  bool jammed = false;                 // a kick never opens the drawer
  bool start_open = false;             // the drawer is open at power-on
  std::optional<double> auto_shut_ms;  // the drawer shuts itself this long after opening

  // Steering while the program runs: when this file exists in the current directory
  // at a read of a level register, its first word ("shut" or "open") is applied and
  // the file is deleted. Empty: no steering file.
  std::string steer_file = "DRAWER.CMD";

  // Transfer log: every call is appended as one line to this file. Empty: no log.
  std::string log_file;
  // A log that reaches this size becomes log_file + ".1", replacing the one before, and a
  // new one starts: a board used every day keeps the last transfers, not all. 0: no limit.
  uint32_t log_limit_kib = 1024;

  // Every call is also kept in memory, for tests that run the board in-process. Not a
  // key of the board file: the library sets it off, or a long run would grow by each call.
  bool keep_transfers = true;
};

// Parses the INI text of a board file. Unknown keys are ignored; a missing key keeps
// its default. Numbers may be decimal or 0x-prefixed hexadecimal.
BoardConfig ParseBoardFile(const std::string& text);

struct Transfer {
  enum class Kind { Init, Shutdown, Read, Write };
  Kind kind;
  double time_ms;
  uint16_t port = 0;
  uint32_t value = 0;
  bool ok = true;  // Init: its result; Read: whether a value was stored
};

class Board {
 public:
  using Clock = std::function<double()>;  // milliseconds, monotonic

  Board(BoardConfig config, Clock clock);

  bool InitializeWinIo();
  void ShutdownWinIo();  // throws when the board file says so
  bool GetPortVal(uint16_t port, uint32_t* value, uint8_t size);
  bool SetPortVal(uint16_t port, uint32_t value, uint8_t size);

  const std::vector<Transfer>& Transfers() const { return transfers_; }
  int InitCalls() const { return init_calls_; }
  int ShutdownCalls() const { return shutdown_calls_; }

  bool DrawerOpen();  // applies auto-shut first
  void ShutDrawer();
  void OpenDrawer();
  const BoardConfig& Config() const { return config_; }

 private:
  BoardConfig config_;
  Clock clock_;
  std::vector<Transfer> transfers_;
  int init_calls_ = 0;
  int shutdown_calls_ = 0;
  bool initialised_ = false;
  uint32_t cf8_ = 0;
  uint32_t use_sel_[3]{};
  uint32_t io_sel_[3]{};
  uint32_t level_[3]{};
  bool drawer_open_ = false;
  double opened_at_ms_ = 0;
  std::vector<bool> kick_armed_;  // per pair: both lines were seen high
  std::string log_path_;          // log_file made absolute at construction
  struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
  };
  std::unique_ptr<std::FILE, FileCloser> log_;  // opened at the first transfer

  void Log(const Transfer& t);
  void RotateLog();
  uint32_t ReadRegister(uint16_t port);
  void WriteRegister(uint16_t port, uint32_t value);
  void ApplySteering();
  void UpdateKicks();
  uint16_t BankBase() const;
  uint32_t InputLevels(int group);  // what the group's input lines read now
  bool DrivenHigh(int pin) const;   // a GPIO output whose latch is high
};

// Formats one transfer as the line written to the log file.
std::string FormatTransfer(const Transfer& t);
// Reads one such line back (without its line end); nothing for a line that FormatTransfer
// would not have written, a half-written last line among them.
std::optional<Transfer> ParseTransfer(std::string_view line);

}  // namespace simboard
