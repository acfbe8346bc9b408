// The GPIO register bank on hw/ alone: pin map, range and base checks, read-modify-write.
#include "hw/gpio_bank.h"

#include <gtest/gtest.h>

#include "tests/hw/board_access.h"

namespace {

using testing_support::BoardAccess;
using Strings = std::vector<std::string>;

// These are member pointers into chipset::GpioGroup. TestPinBit takes one to pick which of the
// group's three registers it reads.
constexpr GpioRegister kUseSel = &chipset::GpioGroup::use_sel;
constexpr GpioRegister kIoSel = &chipset::GpioGroup::io_sel;
constexpr GpioRegister kLvl = &chipset::GpioGroup::lvl;

TEST(GpioBank, PinMapsToItsGroupRegisterAndBit) {
  struct Case {
    int32_t pin;
    const char* port;  // use-select register of the pin's group at base 0x480
    uint32_t bit;
  };
  const Case cases[] = {{0, "0480", 0},  {5, "0480", 5},   {31, "0480", 31}, {32, "04B0", 0},
                        {36, "04B0", 4}, {63, "04B0", 31}, {64, "04C0", 0},  {67, "04C0", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE("pin " + std::to_string(c.pin));
    // Only the pin's own bit set: true. Every bit but its own: false.
    for (const bool own : {true, false}) {
      simboard::BoardConfig board;
      // The word holds either the pin's own bit alone or every bit but its own, so each pin is
      // checked against both answers of its single bit.
      for (uint32_t& word : board.use_sel) word = own ? (1u << c.bit) : ~(1u << c.bit);
      BoardAccess access(board);
      EXPECT_EQ(TestPinBit(access.hw, c.pin, kUseSel), own);
      const Strings wire = access.NewWire();
      ASSERT_EQ(wire.size(), 1u);
      EXPECT_EQ(wire[0].substr(0, 9), std::string("IN   ") + c.port);
      // A valid pin with a base reports nothing through message, alarm or status.
      EXPECT_TRUE(access.said.empty());
    }
  }
}

// Within each group the use-select, I/O-select and level registers sit at offsets 0, 4 and 0xC, so
// group 1 at 0x4B0 gives 0x4B0, 0x4B4 and 0x4B8.
TEST(GpioBank, EachGroupHasItsThreeRegisters) {
  struct Case {
    int32_t pin;
    const char* use_sel;  // GPIO_USE_SEL, GP_IO_SEL, GP_LVL and their 2 and 3 forms
    const char* io_sel;
    const char* lvl;
  };
  const Case cases[] = {
      {1, "0480", "0484", "048C"}, {36, "04B0", "04B4", "04B8"}, {65, "04C0", "04C4", "04C8"}};
  for (const Case& c : cases) {
    SCOPED_TRACE("pin " + std::to_string(c.pin));
    BoardAccess access;
    for (const GpioRegister reg : {kUseSel, kIoSel, kLvl}) TestPinBit(access.hw, c.pin, reg);
    Strings ports;
    // Characters 5 to 8 of each wire line are the port, after the five-character direction field.
    for (const std::string& line : access.NewWire()) ports.push_back(line.substr(5, 4));
    EXPECT_EQ(ports, (Strings{c.use_sel, c.io_sel, c.lvl}));
  }
}

TEST(GpioBank, OutOfScopeAndMissingBaseTouchNoPort) {
  struct Case {
    int32_t pin;
    bool base;
    const char* test_says;  // what each of the three tests says
  };
  const Case cases[] = {
      {68, true, "alarm|Please check GPIO scope."},
      {-1, true, "alarm|Please check GPIO scope."},
      {68, false, "message|GPIO address error"},
      {5, false, "message|GPIO address error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pin " + std::to_string(c.pin) + (c.base ? " with base" : " at base 0"));
    BoardAccess access;
    // With base 0, even an in-range pin such as 5 is refused. Each of the three TestPinBit calls
    // says the address error once, and the two writes add nothing.
    if (!c.base) access.hw.GpioBase = 0;
    for (const GpioRegister reg : {kUseSel, kIoSel, kLvl}) {
      EXPECT_FALSE(TestPinBit(access.hw, c.pin, reg));
    }
    EXPECT_FALSE(WritePinLevel(access.hw, c.pin, true));
    EXPECT_FALSE(WritePinLevel(access.hw, c.pin, false));
    // There is no transfer at all, because the range and base checks come before any port is
    // touched.
    EXPECT_TRUE(access.NewWire().empty());
    EXPECT_EQ(access.said, Strings(3, c.test_says)) << "the writes stay silent";
  }
}

TEST(GpioBank, WriteKeepsTheOtherBitsAndReportsTheReadBack) {
  struct Case {
    const char* name;
    int32_t pin;
    bool level;
    uint32_t latch;  // GP_LVL2 before the write
    const char* written;
    bool result;
  };
  // Each write is a read, a write and a read-back on 0x4B8. The result is whether the read-back
  // agrees with the level asked for, so input pin 40 returns false even though its write went out.
  const Case cases[] = {
      {"raise", 36, true, 0x00000001, "00000011", true},
      {"lower", 37, false, 0xFFFFFFFF, "FFFFFFDF", true},
      {"an input does not follow", 40, true, 0x00000000, "00000100", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simboard::BoardConfig board;
    board.level[1] = c.latch;
    board.io_sel[1] = 1u << 8;  // pin 40 is an input, the rest outputs
    BoardAccess access(board);
    EXPECT_EQ(WritePinLevel(access.hw, c.pin, c.level), c.result);
    const Strings wire = access.NewWire();
    ASSERT_EQ(wire.size(), 3u) << "read, write, read";
    EXPECT_EQ(wire[0].substr(0, 9), "IN   04B8");
    EXPECT_EQ(wire[1], std::string("OUT  04B8 ") + c.written);
    EXPECT_EQ(wire[2].substr(0, 9), "IN   04B8");
    EXPECT_TRUE(access.said.empty());
  }
}

}  // namespace
