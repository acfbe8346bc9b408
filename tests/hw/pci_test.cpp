// PCI configuration access and GPIO base discovery, on hw/ alone.
#include "hw/pci.h"

#include <gtest/gtest.h>

#include <functional>

#include "hw/chipset.h"
#include "tests/hw/board_access.h"

namespace {

using testing_support::BoardAccess;
using Strings = std::vector<std::string>;
// Each rule of a family on its own, and the two the program picks from.
using chipset::ChipFamily;
constexpr ChipFamily kWindow128 = chipset::kWindow128Family;
constexpr ChipFamily kWindow64Checked = chipset::kWindow64Family;
// Builds a family named "test" from a mask and the two flags, with chipset::kWindowLength and the
// other fields fixed, so a case can turn one rule on without the other.
constexpr ChipFamily Rules(uint32_t mask, bool checks_gpio_en, bool shows_base) {
  return {"test", nullptr, mask, chipset::kWindowLength, checks_gpio_en, shows_base, 3};
}
// Each holds one flag: kChecksOnly checks the GPIO enable but shows no base, and kShowsOnly shows
// the base but checks nothing.
constexpr ChipFamily kChecksOnly = Rules(chipset::kWindow128Mask, true, false);
constexpr ChipFamily kShowsOnly = Rules(chipset::kWindow128Mask, false, true);
TEST(PciConfigAddress, MasksEachField) {
  struct Case {
    int bus, device, function;
    uint32_t want;
  };
  // Fields wider than their slots are cut, not carried: device 32 and bus 0x1FF lose their high
  // bits, and function 9 becomes 1 at bit 8.
  const Case cases[] = {
      {0, 31, 0, 0x8000F800},    {0, 32, 0, 0x80000000}, {1, 2, 3, 0x80011300},
      {0x1FF, 0, 0, 0x80FF0000}, {0, 0, 9, 0x80000100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PciConfigAddress(c.bus, c.device, c.function), c.want)
        << c.bus << "/" << c.device << "/" << c.function;
  }
}

// The window the real-port library and the port service serve, from the family table.
TEST(PortsGrant, OneGpioWindow) {
  struct Case {
    uint32_t reg;
    uint32_t first, end;  // both 0: none
  };
  // The base takes the 64-byte mask 0xFFC0 while the length stays 0x80. So 0x4C1 gives 0x4C0 to
  // 0x540, and 0xFFC1 would run to 0x10040 but ends at 0x10000. 0x41 and 0x7F have no bit above
  // 0x7F, so they get no window.
  const Case cases[] = {
      {0x00000481, 0x480, 0x500},     // both masks give 0x480
      {0x000004C1, 0x4C0, 0x540},     // bit 6 set: one window, at the 64-byte base
      {0x12340581, 0x580, 0x600},     // the upper half never reaches the base
      {0x0000FFC1, 0xFFC0, 0x10000},  // cut at the end of port space
      {0x0000FF81, 0xFF80, 0x10000},
      {0x00000000, 0, 0},  // no base
      {0x00000041, 0, 0},  // 0 under the 128-byte mask
      {0x0000007F, 0, 0},
  };
  for (const Case& c : cases) {
    const chipset::PortWindow w = chipset::GpioWindow(c.reg);
    if (c.end == 0) {
      EXPECT_TRUE(w.Empty()) << std::hex << c.reg;
    } else {
      EXPECT_EQ(w.first, c.first) << std::hex << c.reg;
      EXPECT_EQ(w.end, c.end) << std::hex << c.reg;
    }
  }
}

TEST(FamilyForModel, MarkerAnywhereInAnyCase) {
  struct Case {
    const char* model;
    const ChipFamily* family;
  };
  // The KR40 marker is matched in any case and at any position but must be contiguous, so "KR4 0"
  // and the empty name fall back to the 128-byte family.
  const Case cases[] = {
      {"PTV-KR40", &chipset::kWindow64Family},  {"ptv-kr40", &chipset::kWindow64Family},
      {"xKr40x", &chipset::kWindow64Family},    {"KR4 0", &chipset::kWindow128Family},
      {"PTV-KR50", &chipset::kWindow128Family}, {"", &chipset::kWindow128Family},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(&FamilyForModel(c.model), c.family) << c.model;
  }
}

TEST(FindGpioBase, ReadsTheBridgeInOrder) {
  BoardAccess access;
  EXPECT_EQ(FindGpioBase(access.hw, kWindow128), 0x480u);
  // The bridge at bus 0, device 31, function 0 is asked for offset 0, then 0x48, whose 0x481 gives
  // the base, then 0x4C. Each address write is followed by one read of 0xCFC.
  EXPECT_EQ(access.NewWire(),
            (Strings{"OUT  0CF8 8000F800", "IN   0CFC 27B88086", "OUT  0CF8 8000F848",
                     "IN   0CFC 00000481", "OUT  0CF8 8000F84C", "IN   0CFC 00000010"}));
}

TEST(FindGpioBase, BaseAndWhatIsSaid) {
  struct Case {
    const char* name;
    std::function<void(simboard::BoardConfig&)> board;
    ChipFamily family;
    uint32_t base;
    Strings said;
    size_t transfers;  // a foreign bridge is not asked for its base
  };
  const auto base_reg = [](uint32_t reg) {
    return [reg](simboard::BoardConfig& b) { b.gpio_base_reg = reg; };
  };
  const auto control = [](simboard::BoardConfig& b) { b.gpio_control = 0x0000ABE0; };
  // When the vendor check fails, the word read is shown as a message before this alarm, and the
  // base is 0.
  const char* kChipset = "alarm|Please check the chipset is correct.";
  // The 128-byte family leaves the status empty. The checked 64-byte family shows the base, or,
  // with control word 0xABE0, reports the block disabled and returns 0. Only the low 16 bits of
  // the vendor word are checked, so 0xFFFF8086 passes.
  const Case cases[] = {
      {"128-byte window", base_reg(0x4C1), kWindow128, 0x480, {"status|"}, 6},
      {"64-byte window",
       base_reg(0x4C1),
       kWindow64Checked,
       0x4C0,
       {"status|GPIO BaseAdd: 000004C0"},
       6},
      {"upper half, 128", base_reg(0x12340481), kWindow128, 0x480, {"status|"}, 6},
      {"upper half, 64",
       base_reg(0x12340481),
       kWindow64Checked,
       0x480,
       {"status|GPIO BaseAdd: 00000480"},
       6},
      {"block disabled", control, kWindow64Checked, 0, {"status|GPIO is not enable.0000ABE0"}, 6},
      {"block disabled, not checked", control, kWindow128, 0x480, {"status|"}, 6},
      {"block disabled, checked quietly", control, kChecksOnly, 0, {"status|"}, 6},
      {"base shown, block not checked",
       control,
       kShowsOnly,
       0x480,
       {"status|GPIO BaseAdd: 00000480"},
       6},
      {"any device of the vendor",
       [](auto& b) { b.vendor_device = 0xFFFF8086; },
       kWindow128,
       0x480,
       {"status|"},
       6},
      {"foreign chipset",
       [](auto& b) { b.vendor_device = 0x12341022; },
       kWindow64Checked,
       0,
       {"message|12341022", kChipset},
       2},
      {"empty slot",
       [](auto& b) { b.empty_slot = true; },
       kWindow64Checked,
       0,
       {"message|FFFFFFFF", kChipset},
       2},
      {"nothing read",
       [](auto& b) { b.reads_store_nothing = true; },
       kWindow128,
       0,
       {"message|0000", kChipset},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    simboard::BoardConfig board;
    c.board(board);
    BoardAccess access(board);
    EXPECT_EQ(FindGpioBase(access.hw, c.family), c.base);
    EXPECT_EQ(access.said, c.said);
    // There are six transfers when all three offsets are read, and two when the vendor check stops
    // after the first address and read.
    EXPECT_EQ(access.NewWire().size(), c.transfers);
  }
}

}  // namespace
