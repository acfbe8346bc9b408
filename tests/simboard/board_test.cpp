/*
 * Tests the simulated board behind the port-I/O entry points. Each BoardTest builds a Board from
 * config_ with a clock that reads now_, then drives it only through 4-byte port reads and writes,
 * as the program does. The cases cover PCI configuration reads through 0xCF8/0xCFC, the GPIO bank
 * at the masked base, and the drawer's kick, sense and auto-shut logic. They also cover the
 * steering file, the transfer log with its format, reader and rotation, the board-file parser,
 * and, in a child process, the built library loaded through the system loader.
 */
#include "drivers/simboard/board.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hw/winio.h"
#include "os/guard.h"
#include "os/services.h"
#include "tests/support/scratch.h"

namespace {

using simboard::Board;
using simboard::BoardConfig;
using simboard::Transfer;
namespace fs = std::filesystem;

// The tests expect the board to drop the low seven bits of gpio_base_reg: 0x481 and 0x4C1 both
// give a bank at 0x480, and 0x7F gives no bank at all.
constexpr uint16_t kBase = 0x480;  // default gpio_base_reg 0x481 masked
// Level words for pins 0–31 and 32–63; Pulse picks between them, so pin 36 is bit 4 of kLevel1.
constexpr uint16_t kLevel0 = kBase + 0x0C;
constexpr uint16_t kLevel1 = kBase + 0x38;
// Pins 1 and 22 report the drawer: both read high only while it is open, whatever their latches
// hold.
constexpr uint32_t kSenseBits = (1u << 1) | (1u << 22);
// Preset into every read target, so a failed call that stored nothing leaves exactly this value.
constexpr uint32_t kUntouched = 0xDEADBEEF;

// Bit within its 32-bit word, the word being chosen by the caller, e.g. pin 36 gives 1u << 4.
uint32_t Bit(int pin) { return 1u << (pin % 32); }

// Runs a test inside a fresh directory and returns to where it was.
using TempDir = testing_support::ScratchDir;

void WriteFile(const fs::path& p, const std::string& text) { std::ofstream(p) << text; }

class BoardTest : public ::testing::Test {
 protected:
  // Builds and initialises the board from config_ as it stands.
  Board& Start() {
    // The clock lambda captures this, so a test moves time by assigning now_ even after Start;
    // calling Start again replaces the board.
    board_ = std::make_unique<Board>(config_, [this] { return now_; });
    EXPECT_TRUE(board_->InitializeWinIo());
    return *board_;
  }

  uint32_t Read(uint16_t port) {
    uint32_t v = kUntouched;
    // The board only accepts 4-byte transfers, as FailedCallsLeaveValueAndBoardAlone shows; the
    // port goes into the failure message in hex.
    EXPECT_TRUE(board_->GetPortVal(port, &v, 4)) << std::hex << port;
    return v;
  }
  void Write(uint16_t port, uint32_t v) { EXPECT_TRUE(board_->SetPortVal(port, v, 4)); }

  // PCI configuration mechanism: the address goes to 0xCF8 and the register comes back from 0xCFC.
  // For 0x8000F800 that is enable bit set, bus 0, device 31, function 0, register 0.
  uint32_t Pci(uint32_t address) {
    Write(0xCF8, address);
    return Read(0xCFC);
  }

  // Read-modify-write of both lines, high then low, as the program pulses them.
  void Pulse(int a, int b) {
    // The order is a high, b high, a low, b low; the board opens only once both lines have been
    // high and then both are low again.
    for (bool high : {true, false}) {
      for (int pin : {a, b}) {
        const uint16_t port = pin < 32 ? kLevel0 : kLevel1;
        const uint32_t v = Read(port);
        Write(port, high ? v | Bit(pin) : v & ~Bit(pin));
      }
    }
  }

  // A level read is also when the board applies the auto-shut clock and the steering file, so this
  // call can change the drawer's state.
  bool SenseHigh() { return (Read(kLevel0) & kSenseBits) == kSenseBits; }

  BoardConfig config_;
  double now_ = 0;
  std::unique_ptr<Board> board_;
};

TEST_F(BoardTest, PciConfigReadsOnlyTheBridge) {
  // Distinct values, so each read shows it was routed to its own config field.
  config_.vendor_device = 0x12345678;
  config_.gpio_base_reg = 0x00000581;
  config_.gpio_control = 0x000000AB;
  Start();
  const struct {
    uint32_t address, expected;
  } cases[] = {
      {0x8000F800, 0x12345678}, {0x8000F848, 0x00000581},
      {0x8000F84C, 0x000000AB}, {0x8000F804, 0x00000000},  // other bridge registers read 0
      {0x8000F900, 0xFFFFFFFF},                            // function 1
      {0x8000F000, 0xFFFFFFFF},                            // device 30
      {0x8001F800, 0xFFFFFFFF},                            // bus 1
      {0x0000F800, 0xFFFFFFFF},                            // enable bit clear
  };
  // Only bus 0, device 31, function 0 with the enable bit set answers; 0x8000F900 differs in
  // function, 0x8000F000 in device and 0x8001F800 in bus.
  for (const auto& c : cases) {
    EXPECT_EQ(Pci(c.address), c.expected) << std::hex << c.address;
  }
  // The write itself succeeds, yet the ID read after it is unchanged.
  Write(0xCFC, 0);  // the data port ignores writes
  EXPECT_EQ(Pci(0x8000F800), 0x12345678u);
}

TEST_F(BoardTest, EmptySlotReadsAllOnes) {
  // empty_slot overrides the configured registers, so even the ID reads all ones.
  config_.empty_slot = true;
  Start();
  for (uint32_t address : {0x8000F800u, 0x8000F848u, 0x8000F84Cu}) {
    EXPECT_EQ(Pci(address), 0xFFFFFFFFu) << std::hex << address;
  }
}

TEST_F(BoardTest, FailedCallsLeaveValueAndBoardAlone) {
  const struct {
    const char* name;
    bool init, store_nothing;
    uint8_t size;
  } cases[] = {
      {"before init", false, false, 4},
      {"reads store nothing", true, true, 4},
      {"size 2", true, false, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    config_.reads_store_nothing = c.store_nothing;
    // A local board per case, so board_ plays no part here.
    Board board(config_, [] { return 0.0; });
    if (c.init) {
      ASSERT_TRUE(board.InitializeWinIo());
    }
    // A write succeeds only after a successful init and with size 4; reads_store_nothing does not
    // affect writes.
    ASSERT_EQ(board.SetPortVal(0xCF8, 0x8000F800, c.size), c.init && c.size == 4);
    uint32_t v = kUntouched;
    // Every case fails the read; the value keeps its preset, and the failed read is still recorded
    // as the last transfer with ok false.
    EXPECT_FALSE(board.GetPortVal(0xCFC, &v, c.size));
    EXPECT_EQ(v, kUntouched);
    ASSERT_FALSE(board.Transfers().empty());
    EXPECT_FALSE(board.Transfers().back().ok);
  }
}

TEST_F(BoardTest, WriteBeforeInitIsNotLatched) {
  Board board(config_, [] { return 0.0; });
  // The rejected write must not set the config address, so the read after init finds no function
  // and returns all ones.
  EXPECT_FALSE(board.SetPortVal(0xCF8, 0x8000F800, 4));
  ASSERT_TRUE(board.InitializeWinIo());
  uint32_t v = kUntouched;
  ASSERT_TRUE(board.GetPortVal(0xCFC, &v, 4));
  EXPECT_EQ(v, 0xFFFFFFFFu);
}

TEST_F(BoardTest, InitFailsKeepsBoardClosed) {
  config_.init_fails = true;
  Board board(config_, [] { return 0.0; });
  EXPECT_FALSE(board.InitializeWinIo());
  // The failed attempt still counts, and the board stays closed: reads fail and store nothing.
  EXPECT_EQ(board.InitCalls(), 1);
  uint32_t v = kUntouched;
  EXPECT_FALSE(board.GetPortVal(0xCF8, &v, 4));
  EXPECT_EQ(v, kUntouched);
}

TEST_F(BoardTest, BankRegistersFollowTheMaskedBase) {
  config_.gpio_base_reg = 0x4C1;  // bank at 0x480, not at 0x4C0
  Start();
  // Offsets from the bank: +0x00 use_sel[0], +0x04 io_sel[0], +0x30 use_sel[1], +0x40 use_sel[2];
  // +0x44 keeps what is written.
  EXPECT_EQ(Read(0x480), config_.use_sel[0]);
  EXPECT_EQ(Read(0x484), config_.io_sel[0]);
  EXPECT_EQ(Read(0x4B0), config_.use_sel[1]);
  EXPECT_EQ(Read(0x4C0), config_.use_sel[2]);
  Write(0x4C4, 0x5);
  EXPECT_EQ(Read(0x4C4), 0x5u);
  // +0x10 maps to no register, so it reads 0 even after a write.
  Write(0x490, 0x1234);  // no register there
  EXPECT_EQ(Read(0x490), 0u);
}

TEST_F(BoardTest, LevelWritesOnlyChangeOutputs) {
  // Pin 5 an input held high; sense pin 1's latch high, but the drawer drives it.
  config_.level[0] = Bit(5) | Bit(1);
  config_.io_sel[0] |= Bit(5) | Bit(7);
  Start();
  // Writing 0 clears every output latch; pin 5 stays high as an input, and pin 1 reads low because
  // the drawer is shut despite its latch.
  Write(kLevel0, 0);
  EXPECT_EQ(Read(kLevel0), Bit(5));
  // All ones reaches every output; pin 7, an input with level 0, and both sense pins still read 0.
  Write(kLevel0, 0xFFFFFFFF);
  EXPECT_EQ(Read(kLevel0), ~(kSenseBits | Bit(7)));
  // Pin 7 turned output drives its own latch, not what was written while it was an input.
  Write(kBase + 0x04, Read(kBase + 0x04) & ~Bit(7));
  EXPECT_EQ(Read(kLevel0) & Bit(7), 0u);
}

TEST_F(BoardTest, NoBankWhenBaseIsZero) {
  // 0x7F masks to base 0, so no bank is decoded and low ports act as unused I/O.
  config_.gpio_base_reg = 0x7F;
  Start();
  Write(0x0C, 0xFFFFFFFF);
  EXPECT_EQ(Read(0x0C), 0xFFFFFFFFu);  // floating bus, not a latched level
  EXPECT_EQ(Read(0x00), 0xFFFFFFFFu);
}

TEST_F(BoardTest, KickOpensDrawer) {
  const struct {
    const char* name;
    std::function<void(BoardConfig&)> edit;
    int a, b;
    bool opens;
  } cases[] = {
      {"pair 36/37", [](BoardConfig&) {}, 36, 37, true},
      {"pair 26/28", [](BoardConfig&) {}, 26, 28, true},
      {"one line of each pair", [](BoardConfig&) {}, 36, 26, false},
      {"jammed", [](BoardConfig& c) { c.jammed = true; }, 36, 37, false},
      {"kick line not GPIO", [](BoardConfig& c) { c.use_sel[1] &= ~Bit(36); }, 36, 37, false},
      {"kick line is input", [](BoardConfig& c) { c.io_sel[0] |= Bit(28); }, 26, 28, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset for each case so one case's edit does not carry into the next.
    config_ = BoardConfig{};
    c.edit(config_);
    Start();
    // Each case starts shut, so an open result comes from the pulse alone.
    EXPECT_FALSE(SenseHigh());
    Pulse(c.a, c.b);
    EXPECT_EQ(board_->DrawerOpen(), c.opens);
    EXPECT_EQ(SenseHigh(), c.opens);
  }
}

TEST_F(BoardTest, KickNeedsBothLinesLowAgain) {
  Start();
  // Both kick lines high, then only 36 dropped: the drawer waits until 37 also goes low.
  Write(kLevel1, Bit(36) | Bit(37));
  Write(kLevel1, Bit(37));
  EXPECT_FALSE(board_->DrawerOpen());
  Write(kLevel1, 0);
  EXPECT_TRUE(board_->DrawerOpen());
}

TEST_F(BoardTest, AutoShutRunsOnTheClock) {
  config_.auto_shut_ms = 500;
  Start();
  now_ = 100;
  Pulse(36, 37);
  // Opened at 100 ms with a 500 ms limit, it must read open at 599.9 and shut at 600; a restarted
  // countdown would run to 1099.9 instead.
  now_ = 599.9;
  EXPECT_TRUE(SenseHigh());
  Pulse(36, 37);  // a second kick while open does not restart the countdown
  now_ = 600;
  EXPECT_FALSE(SenseHigh());
  EXPECT_FALSE(board_->DrawerOpen());
}

TEST_F(BoardTest, StartOpenShutsByItselfToo) {
  config_.start_open = true;
  config_.auto_shut_ms = 50;
  // A drawer that starts open counts from the clock reading when the board is built: 10 + 50 = 60.
  now_ = 10;
  Start();
  EXPECT_TRUE(SenseHigh());
  now_ = 60;
  EXPECT_FALSE(SenseHigh());
}

TEST_F(BoardTest, SteeringFileMovesDrawerAndIsConsumed) {
  // The board looks for DRAWER.CMD in the working directory, so each run needs a fresh one.
  TempDir dir;
  config_.start_open = true;
  Start();
  EXPECT_TRUE(SenseHigh());

  // A level read picks up the command and deletes the file; the trailing CR LF is accepted.
  WriteFile("DRAWER.CMD", "shut\r\n");
  EXPECT_FALSE(SenseHigh());
  EXPECT_FALSE(fs::exists("DRAWER.CMD"));

  WriteFile("DRAWER.CMD", "");  // still being written: left for the next read
  EXPECT_FALSE(SenseHigh());
  EXPECT_TRUE(fs::exists("DRAWER.CMD"));

  // Leading blanks and words after the command are accepted.
  WriteFile("DRAWER.CMD", "  open extra words\n");
  Read(kBase);  // use-select is not a level register: not steered
  EXPECT_TRUE(fs::exists("DRAWER.CMD"));
  EXPECT_TRUE(SenseHigh());
  EXPECT_FALSE(fs::exists("DRAWER.CMD"));
}

TEST_F(BoardTest, ShutdownThrowsAfterCounting) {
  config_.shutdown_throws = true;
  Start();
  try {
    board_->ShutdownWinIo();
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "simulated shutdown failure");
  }
  // The call is counted and logged before the exception leaves it.
  EXPECT_EQ(board_->ShutdownCalls(), 1);
  EXPECT_EQ(board_->Transfers().back().kind, Transfer::Kind::Shutdown);
}

TEST_F(BoardTest, ShutdownEndsTheSession) {
  Start();
  // After shutdown the board acts as not initialised; LogFileGetsEveryTransferAtOnce shows that a
  // later init reopens it.
  board_->ShutdownWinIo();
  uint32_t v = kUntouched;
  EXPECT_FALSE(board_->GetPortVal(0xCF8, &v, 4));
  EXPECT_EQ(v, kUntouched);
}

TEST(FormatTransferTest, Lines) {
  using K = Transfer::Kind;
  // Time has three decimals, right-aligned in ten columns and widening past them (1234567.500);
  // rounding can carry, as 99.9999 gives 100.000. The kind fills four columns, and port and value
  // are upper-case hex of 4 and 8 digits. A failed read shows dashes for its value, and a failed
  // write keeps its value and adds rejected.
  const struct {
    Transfer t;
    const char* line;
  } cases[] = {
      {{K::Read, 152.314, 0xCFC, 0x27B88086, true}, "   152.314 IN   0CFC 27B88086"},
      {{K::Read, 0.0, 0x4B8, 0, false}, "     0.000 IN   04B8 --------"},
      {{K::Write, 1234567.5, 0xCF8, 0x8000F800, true}, "1234567.500 OUT  0CF8 8000F800"},
      {{K::Write, 3.25, 0x48C, 0xA, false}, "     3.250 OUT  048C 0000000A rejected"},
      {{K::Init, 0.0004, 0, 0, true}, "     0.000 INIT ok"},
      {{K::Init, 12.0, 0, 0, false}, "    12.000 INIT fail"},
      {{K::Shutdown, 99.9999, 0, 0, true}, "   100.000 SHUTDOWN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(simboard::FormatTransfer(c.t), c.line);
  }
}

// A log that reaches its limit becomes LOG.1, replacing the one before, and a new one
// starts; between the two the latest lines are all there. Without a limit it only grows.
TEST_F(BoardTest, LogKeepsItsLatestLinesWithinItsLimit) {
  // Reads a file whole; when trace.log.1 was never created it yields an empty string instead of
  // failing.
  const auto read = [](const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  for (const uint32_t limit_kib : {1u, 0u}) {
    SCOPED_TRACE(limit_kib);
    TempDir dir;
    config_.log_file = "trace.log";
    config_.log_limit_kib = limit_kib;
    config_.keep_transfers = false;
    Start();
    // The log starts with the 19-byte init line, so the first file fills at 19 + 34 × 30 = 1039 ≥
    // 1024 bytes.
    std::string lines = "     0.000 INIT ok\n";
    // 30 bytes a line: the first file fills with the 34th write, the second with the 69th.
    for (uint32_t i = 0; i < 80; ++i) {
      Write(0xCF8, 0x8000F800 + i);
      lines += simboard::FormatTransfer({Transfer::Kind::Write, 0.0, 0xCF8, 0x8000F800 + i}) + "\n";
    }
    const std::string older = read(dir.Path() / "trace.log.1");
    const std::string latest = read(dir.Path() / "trace.log");
    if (limit_kib == 0) {
      EXPECT_FALSE(fs::exists(dir.Path() / "trace.log.1"));
      EXPECT_EQ(latest, lines);
      continue;
    }
    // With 1 KiB, trace.log.1 holds writes 35 to 69 (35 × 30 = 1050 bytes) and trace.log writes 70
    // to 80 (330 bytes). A file rotates on the line that takes it to the limit, so it ends less
    // than one line past 1024.
    EXPECT_GE(older.size(), 1024u);
    EXPECT_LT(older.size(), 1024u + 30);
    EXPECT_LT(latest.size(), 1024u);
    // Together the two files must be exactly the tail of everything logged, with no line lost or
    // repeated at the rotation.
    EXPECT_EQ(lines.substr(lines.size() - older.size() - latest.size()), older + latest);
    EXPECT_EQ(older.find("INIT"), std::string::npos) << "the first file, replaced by the second";
  }
}

// The log's one reader: each kind back as it was written, and no line the board would not
// write, a half-written last line among them.
TEST(ParseTransferTest, ReadsEveryKindBackAndNothingElse) {
  using K = Transfer::Kind;
  // The reader is exact. A 7-digit value, lower-case hex, a trailing blank, a time narrower than
  // ten columns, an unknown kind, rejected on a read, INIT without a status and words after
  // SHUTDOWN all fail.
  const struct {
    const char* line;
    std::optional<Transfer> want;
  } cases[] = {
      {"   152.314 IN   0CFC 27B88086", Transfer{K::Read, 152.314, 0xCFC, 0x27B88086, true}},
      {"     0.000 IN   04B8 --------", Transfer{K::Read, 0.0, 0x4B8, 0, false}},
      {"1234567.500 OUT  0CF8 8000F800", Transfer{K::Write, 1234567.5, 0xCF8, 0x8000F800, true}},
      {"     3.250 OUT  048C 0000000A rejected", Transfer{K::Write, 3.25, 0x48C, 0xA, false}},
      {"     0.000 INIT ok", Transfer{K::Init, 0.0, 0, 0, true}},
      {"    12.000 INIT fail", Transfer{K::Init, 12.0, 0, 0, false}},
      {"   100.000 SHUTDOWN", Transfer{K::Shutdown, 100.0, 0, 0, true}},
      {"", std::nullopt},
      {"   412.33", std::nullopt},
      {"   412.331 OUT  04B8 0000001", std::nullopt},
      {"   412.331 OUT  04b8 00000010", std::nullopt},
      {"   412.331 OUT  04B8 00000010 ", std::nullopt},
      {"412.331 OUT  04B8 00000010", std::nullopt},
      {"   412.331 MOVE 04B8 00000010", std::nullopt},
      {"   412.331 IN   04B8 00000010 rejected", std::nullopt},
      {"   412.331 INIT", std::nullopt},
      {"   412.331 SHUTDOWN now", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const std::optional<Transfer> got = simboard::ParseTransfer(c.line);
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (!got) continue;
    EXPECT_EQ(got->kind, c.want->kind);
    // The time is parsed back from decimal text, so it is compared as a double.
    EXPECT_DOUBLE_EQ(got->time_ms, c.want->time_ms);
    EXPECT_EQ(got->port, c.want->port);
    EXPECT_EQ(got->value, c.want->value);
    EXPECT_EQ(got->ok, c.want->ok);
  }
}

TEST_F(BoardTest, LogFileGetsEveryTransferAtOnce) {
  TempDir dir;
  config_.log_file = "trace.log";
  config_.reads_store_nothing = true;
  // Each line takes the clock at its own call: the init at 1.5, then both transfers at 2.25.
  now_ = 1.5;
  Start();
  now_ = 2.25;
  Write(0xCF8, 0x8000F800);
  uint32_t v = 0;
  EXPECT_FALSE(board_->GetPortVal(0xCFC, &v, 4));
  now_ = 3;
  board_->ShutdownWinIo();

  // The re-init after shutdown must append to the file opened in the scratch directory, not one in
  // the new working directory.
  fs::current_path("/");  // the log stays where it was opened
  board_->InitializeWinIo();
  // Read while board_ still lives, so every line must already be on disk.
  std::ifstream in(dir.Path() / "trace.log");
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "     1.500 INIT ok\n"
            "     2.250 OUT  0CF8 8000F800\n"
            "     2.250 IN   0CFC --------\n"
            "     3.000 SHUTDOWN\n"
            "     3.000 INIT ok\n");
  // The in-memory list matches the file line for line, the failed read included.
  EXPECT_EQ(board_->Transfers().size(), 5u);
}

TEST(ParseBoardFileTest, KeysValuesAndComments) {
  // Keys and the section name match without regard to case, keys outside [board] are ignored, and
  // gpio_base sets gpio_base_reg. A line starting with ; or # is a comment, and an inline ; ends a
  // value, but # inside a value is kept, as run#2.log shows. Mixed CR LF and LF endings, decimal
  // or 0x/0X hex, and booleans 1, yes, true, TRUE and no are all read. Neither the unknown key nor
  // the unreadable last value stops the parse.
  const BoardConfig c = simboard::ParseBoardFile(
      "; healthy but odd board\r\n"
      "[other]\r\n"
      "jammed = 1\r\n"
      "[Board]\r\n"
      "Vendor_Device = 0x12345678   ; another chipset\r\n"
      "gpio_base=1409\r\n"
      "GPIO_CONTROL = 0X0\r\n"
      "# library behaviour\r\n"
      "init_fails = yes\r\n"
      "reads_store_nothing = TRUE\r\n"
      "shutdown_throws = no\r\n"
      "empty_slot = 1\r\n"
      "use_sel1 = 0x30\n"
      "io_sel2 = 3\n"
      "level0 = 0x10\n"
      "start_open = true\n"
      "auto_shut_ms = 2500\n"
      "steer_file = shut.cmd\n"
      "log = run#2.log\n"
      "log_limit_kib = 0x10\n"
      "unknown_key = 5\n"
      "gpio_control = garbage\n");
  EXPECT_EQ(c.vendor_device, 0x12345678u);
  // Decimal 1409 is 0x581.
  EXPECT_EQ(c.gpio_base_reg, 1409u);
  // The unreadable gpio_control comes after 0X0, and the field ends at 0.
  EXPECT_EQ(c.gpio_control, 0u);
  EXPECT_TRUE(c.init_fails);
  EXPECT_TRUE(c.reads_store_nothing);
  EXPECT_FALSE(c.shutdown_throws);
  EXPECT_TRUE(c.empty_slot);
  EXPECT_FALSE(c.jammed);  // outside [board]
  EXPECT_EQ(c.use_sel[1], 0x30u);
  EXPECT_EQ(c.io_sel[2], 3u);
  EXPECT_EQ(c.level[0], 0x10u);
  EXPECT_TRUE(c.start_open);
  ASSERT_TRUE(c.auto_shut_ms.has_value());
  EXPECT_EQ(*c.auto_shut_ms, 2500.0);
  EXPECT_EQ(c.steer_file, "shut.cmd");
  EXPECT_EQ(c.log_file, "run#2.log");
  EXPECT_EQ(c.log_limit_kib, 16u);
}

TEST(ParseBoardFileTest, EmptyTextGivesDefaults) {
  const BoardConfig c = simboard::ParseBoardFile("");
  const BoardConfig d;
  EXPECT_EQ(c.vendor_device, d.vendor_device);
  EXPECT_EQ(c.use_sel[0], d.use_sel[0]);
  EXPECT_EQ(c.steer_file, d.steer_file);
  EXPECT_FALSE(c.auto_shut_ms.has_value());
}

TEST(ParseBoardFileTest, PinEditsChangeTheWiring) {
  const BoardConfig d;
  // Pin edits apply to the final words, so the later use_sel0 still loses pin 1: 0x14400003 & ~0x2
  // = 0x14400001. Pin 36 clears bit 4 of use_sel[1], and as_input sets and as_output clears io_sel
  // bits. Pin 99 lies past the three 32-bit words, so it changes nothing.
  const BoardConfig c = simboard::ParseBoardFile(
      "[board]\n"
      "not_gpio = 36, 1\n"
      "as_input=26\n"
      "as_output=22\n"
      "use_sel0 = 0x14400003\n"  // edits apply to the words given, whatever the order
      "as_input = 99\n");        // outside the bank: ignored
  EXPECT_EQ(c.use_sel[0], 0x14400001u);
  EXPECT_EQ(c.use_sel[1], d.use_sel[1] & ~Bit(36));
  EXPECT_EQ(c.io_sel[0], (d.io_sel[0] | Bit(26)) & ~Bit(22));
  EXPECT_EQ(c.io_sel[1], d.io_sel[1]);
  EXPECT_EQ(c.io_sel[2], d.io_sel[2]);
}

template <class Fn>
Fn Resolve(os::LibraryHandle lib, const char* name) {
  // The address and the function-pointer type must have the same size, and the bytes are copied
  // across instead of casting between the two pointer kinds.
  const os::ProcAddress p = os::GetProcAddress(lib, name);
  Fn fn;
  static_assert(sizeof fn == sizeof p);
  std::memcpy(&fn, &p, sizeof fn);
  return fn;
}

// Runs in a child process: loads the library through the system's loader, by the types
// the program binds it with, and reports on stderr.
int DriveLibrary() {
  // make_preferred gives the loader the platform's own separators.
  const std::string path = fs::path(SIMBOARD_LIBRARY).make_preferred().string();
  os::LibraryHandle lib = os::LoadLibraryA(path);
  if (!lib) {
    std::fprintf(stderr, "cannot load %s\n", path.c_str());
    return 1;
  }
  // These names must resolve, though this child never calls them.
  for (const char* name : {"MapPhysToLin", "UnmapPhysicalMemory", "GetPhysLong", "SetPhysLong",
                           "InstallWinIoDriver", "RemoveWinIoDriver"}) {
    if (!os::GetProcAddress(lib, name)) {
      std::fprintf(stderr, "missing %s\n", name);
      return 1;
    }
  }
  auto init = Resolve<InitializeWinIoFn>(lib, "InitializeWinIo");
  auto shutdown = Resolve<ShutdownWinIoFn>(lib, "ShutdownWinIo");
  auto get = Resolve<GetPortValFn>(lib, "GetPortVal");
  auto set = Resolve<SetPortValFn>(lib, "SetPortVal");
  if (!init || !shutdown || !get || !set) return 1;
  uint32_t v = 0;
  // Reading bus 0, device 31, function 0, register 0 gives vendor_device from the board file the
  // test wrote.
  if (!init() || !set(0xCF8, 0x8000F800, 4) || !get(0xCFC, &v, 4)) return 1;
  std::fprintf(stderr, "vendor %08X\n", v);
  // As the program calls it. On i686 Windows the library's own runtime, not this one,
  // unwinds its exception: it finds no handler and aborts, which the guard takes.
  bool returned = false;
  try {
    returned = os::RunGuarded(shutdown);
  } catch (const std::runtime_error& e) {
    std::fprintf(stderr, "caught %s\n", e.what());
  }
  if (returned) std::fprintf(stderr, "returned\n");
  // The exit code is 0 whether shutdown threw or returned; the parent tells which from stderr.
  return 0;
}

// In a child process so that the library's process-wide board, read from this directory's board
// file, cannot leak into other tests.
TEST(WinIoLibraryTest, ExportsDriveOneBoard) {
  TempDir dir;
  // The library's board reads this file from the working directory, here with a known vendor and a
  // shutdown that throws.
  WriteFile("WinIo32.sys", "[board]\nvendor_device=0x11112222\nshutdown_throws=1\n");
#if defined(_WIN32) && defined(__i386__)
  const char* const shutdown = "what\\(\\): +simulated shutdown failure";
#else
  const char* const shutdown = "vendor 11112222\ncaught simulated shutdown failure";
#endif
  // std::_Exit passes DriveLibrary's code straight out of the death-test child without running
  // static destructors; the pattern is a regular expression matched against the child's stderr.
  EXPECT_EXIT(std::_Exit(DriveLibrary()), ::testing::ExitedWithCode(0), shutdown);
}

}  // namespace
