// The GPIO register bank: pin map, range and base checks, read-modify-write.
#include <gtest/gtest.h>

#include "hw/pci.h"
#include "tests/support/boxes.h"
#include "tests/support/harness.h"

namespace {

using testing_support::Describe;
using testing_support::ProgramRun;
using Strings = std::vector<std::string>;

// Each case traces one field's mask into the address. Device 31 lands in bits 11-15 as 0xF800
// under the enable bit 0x80000000. Device 32 overflows its five bits to 0, bus 0x1FF keeps only
// 0xFF in bits 16-23, and function 9 keeps only 1 in bits 8-10, giving 0x100.
TEST(PciConfigAddress, MasksEachField) {
  struct Case {
    int bus, device, function;
    uint32_t want;
  };
  const Case cases[] = {
      {0, 31, 0, 0x8000F800},    {0, 32, 0, 0x80000000}, {1, 2, 3, 0x80011300},
      {0x1FF, 0, 0, 0x80FF0000}, {0, 0, 9, 0x80000100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PciConfigAddress(c.bus, c.device, c.function), c.want)
        << c.bus << "/" << c.device << "/" << c.function;
  }
}

// The model name in CONFIG.INI, not the KR50 profile, picks the mask. With KR40 anywhere in it, in
// any case, 0x4C1 keeps bit 6 and gives 0x4C0; otherwise it gives 0x480. The upper half of
// 0x12340481 never reaches the base.
TEST(FindGpioBase, MaskFollowsTheModelFamily) {
  struct Case {
    uint32_t reg;
    const char* model;
    uint32_t base;
  };
  const Case cases[] = {
      {0x4C1, "PTV-KR40", 0x4C0},  {0x4C1, "", 0x480},      {0x4C1, "PTV-KR50", 0x480},
      {0x12340481, "kr40", 0x480}, {0x12340481, "", 0x480}, {0x0000FFFF, "xKR40x", 0xFFC0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " reg " + std::to_string(c.reg));
    ProgramRun run(profiles::KR50());
    run.board_config.gpio_base_reg = c.reg;
    run.dir.Write("CONFIG.INI", std::string("[CONFIG]\nModelName=") + c.model + "\n");
    run.Then([&] { run.Form().Close(); });
    run.Run();
    // Hardware.GpioBase is read after Run returns, so it holds what start-up found; the queued
    // step only closes the form.
    EXPECT_EQ(Hardware.GpioBase, c.base);
  }
}

// Runs `body` inside the window of a healthy KR50 board with every bank word set to
// `pattern`.
void InWindow(uint32_t pattern, const std::function<void(ProgramRun&)>& body) {
  // Every other field of the board keeps its default; only the use-select words carry the pattern.
  simboard::BoardConfig board;
  for (uint32_t& word : board.use_sel) word = pattern;
  testing_support::RunInWindow(board, body);
}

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
      // Setting only the pin's bit, then every bit but it, makes the answer hang on that one bit,
      // so a wrong group or bit flips at least one of the two results.
      const uint32_t pattern = own ? (1u << c.bit) : ~(1u << c.bit);
      InWindow(pattern, [&](ProgramRun& run) {
        const size_t before = run.Board().Transfers().size();
        EXPECT_EQ(run.Form().IsGpioSelected(c.pin), own);
        const Strings wire = run.WireFrom(before);
        ASSERT_EQ(wire.size(), 1u);
        // The first nine characters are the direction and the four-digit port. The value read is
        // left out, since the pattern already decides the result.
        EXPECT_EQ(wire[0].substr(0, 9), std::string("IN   ") + c.port);
      });
    }
  }
}

TEST(GpioBank, OutOfScopeAndMissingBaseTouchNoPort) {
  struct Case {
    int32_t pin;
    bool base;
    const char* test_box;  // what each of the three tests shows
  };
  const Case cases[] = {
      {68, true, "Box|Alarm|Please check GPIO scope.|topmost"},
      {-1, true, "Box|Alarm|Please check GPIO scope.|topmost"},
      {68, false, "Plain|Tillkick|GPIO address error"},
      {5, false, "Plain|Tillkick|GPIO address error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("pin " + std::to_string(c.pin) + (c.base ? " with base" : " at base 0"));
    // Every bank bit is set, so any read that did reach the board would answer true and fail the
    // EXPECT_FALSE checks.
    InWindow(0xFFFFFFFF, [&](ProgramRun& run) {
      if (!c.base) Hardware.GpioBase = 0;
      const size_t before = run.Board().Transfers().size();
      const size_t boxes = run.backend.Boxes().size();
      TForm1& f = run.Form();
      EXPECT_FALSE(f.IsGpioSelected(c.pin));
      EXPECT_FALSE(f.IsGpioInput(c.pin));
      EXPECT_FALSE(f.ReadGpioLevel(c.pin));
      EXPECT_FALSE(f.WriteGpioLevel(c.pin, true));
      EXPECT_FALSE(f.WriteGpioLevel(c.pin, false));
      EXPECT_EQ(run.Board().Transfers().size(), before);
      const Strings all = Describe(run.backend.Boxes());
      // Boxes shown earlier, during start-up, are dropped, so only this body's boxes are compared:
      // one from each of the three reading tests and none from the two writes.
      const Strings shown(all.begin() + static_cast<std::ptrdiff_t>(boxes), all.end());
      EXPECT_EQ(shown, Strings(3, c.test_box)) << "the writes stay silent";
    });
  }
}

TEST(GpioBank, WriteKeepsTheOtherBitsAndReportsTheReadBack) {
  struct Case {
    const char* name;
    int32_t pin;
    bool level;
    uint32_t latch;  // level register of group 1 before the write
    const char* written;
    bool result;
  };
  // Pin 36 is bit 4 and pin 37 is bit 5 of group 1, whose level register is 0x4B8. Raising bit 4
  // over latch 0x1 writes 0x11, and lowering bit 5 from all ones writes 0xFFFFFFDF. Pin 40 is bit
  // 8.
  const Case cases[] = {
      {"raise", 36, true, 0x00000001, "00000011", true},
      {"lower", 37, false, 0xFFFFFFFF, "FFFFFFDF", true},
      {"an input does not follow", 40, true, 0x00000000, "00000100", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(profiles::KR50());
    run.board_config.level[1] = c.latch;
    // With bit 8 marked as an input, the write of 0x100 still goes out, but the level is expected
    // not to follow, so the final read disagrees and the result is false.
    run.board_config.io_sel[1] = 1u << 8;  // pin 40 is an input, the rest outputs
    run.Then([&] {
      const size_t before = run.Board().Transfers().size();
      EXPECT_EQ(run.Form().WriteGpioLevel(c.pin, c.level), c.result);
      const Strings wire = run.WireFrom(before);
      ASSERT_EQ(wire.size(), 3u) << "read, write, read";
      EXPECT_EQ(wire[0].substr(0, 9), "IN   04B8");
      EXPECT_EQ(wire[1], std::string("OUT  04B8 ") + c.written);
      EXPECT_EQ(wire[2].substr(0, 9), "IN   04B8");
      run.Form().Close();
    });
    run.Run();
  }
}

}  // namespace
