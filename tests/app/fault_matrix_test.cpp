// Every fault the simulated board can play, with both profiles, with and without the
// unattended run, under each kind of user action: the program never crashes or hangs,
// shows the boxes it should in order, leaves the ports alone without a GPIO base, sends
// nothing after the shutdown and ends normally.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <tuple>
#include <vector>

#include "drivers/simboard/board.h"
#include "tests/support/boxes.h"
#include "tests/support/harness.h"

namespace {

using testing_support::Describe;
using testing_support::ProgramRun;
using Strings = std::vector<std::string>;

// One poll tick of the headless clock, in milliseconds; the actions advance in whole ticks so that
// the poll timer fires between steps.
constexpr uint64_t kTick = 200;

// The boxes as Describe renders them: kind, caption, text and, for the chipset alarm, its topmost
// flag.
const std::string kChipset = "Box|Alarm|Please check the chipset is correct.|topmost";
const std::string kNoBase =
    "Box|Alarm|Unable to get GPIO address, please check the chipset Settings!";
const std::string kRoles = "Box|Alarm|And till kick relevant chipset set wrong!";

// A fault as a line of the board file, and the start-up boxes it must bring. Written from
// what the board is, not from the program's code.
struct Fault {
  const char* name;
  // Appended under "[board]" as the whole board file. Two of these lines are also matched by their
  // exact text further down, so each pair must stay identical.
  const char* board_line;
  // The start-up boxes in order; the shutdown's "Delete false!!" box is added by the test, not
  // listed here.
  Strings boxes;
  bool kr40_family_only = false;  // only the KR40-family model name looks at it
};

// Seventeen faults times two profiles, three configurations and five actions gives 17 × 2 × 3 × 5
// = 510 cases.
const Fault kFaults[] = {
    {"Healthy", "", {}},
    {"ForeignChipset", "vendor_device=0x12341022", {"Plain|Tillkick|12341022", kChipset, kNoBase}},
    {"EmptySlot", "empty_slot=1", {"Plain|Tillkick|FFFFFFFF", kChipset, kNoBase}},
    {"BaseZero", "gpio_base=0", {kNoBase}},
    {"GpioDisabled", "gpio_control=0", {kNoBase}, true},
    // A refused initialisation ends start-up; the board then refuses every transfer.
    {"InitFails",
     "init_fails=1",
     {"Plain|Tillkick|WinIO init error!", "Plain|Tillkick|0000", kChipset, kNoBase}},
    {"ReadsStoreNothing", "reads_store_nothing=1", {"Plain|Tillkick|0000", kChipset, kNoBase}},
    {"ShutdownThrows", "shutdown_throws=1", {}},
    {"SensePinsNotSelected", "use_sel0=0", {kRoles}},
    {"SensePinsOutputs", "io_sel0=0", {kRoles}},
    {"SensePinsHigh", "level0=0x00400002", {}},
    {"KickPinNotGpio", "not_gpio=37,28", {kRoles}},
    {"KickPinInput", "as_input=36,26", {kRoles}},
    {"SensePinOutput", "as_output=1,22", {kRoles}},
    {"Jammed", "jammed=1", {}},
    {"StartsOpen", "start_open=1", {}},
    {"ShutsItself", "auto_shut_ms=250", {}},
};

struct Config {
  const char* name;
  const char* ini;
  // Marks a ModelName of the KR40 family; it counts only for a profile that reads CONFIG.INI.
  bool kr40_family;
};

const Config kConfigs[] = {
    {"Attended", "", false},
    {"Unattended", "[CONFIG]\nAutoRun=1\nAutoClose=1\n", false},
    {"Kr40FamilyUnattended", "[CONFIG]\nModelName=PTV-KR40\nAutoRun=1\nAutoClose=1\n", true},
};

// Click pulses and then closes; DoubleClose queues close, click and close at once; the two
// DuringBox actions act from inside each open box.
enum class Action { Click, Close, DoubleClose, CloseDuringBox, TicksDuringBox };
const char* Name(Action a) {
  switch (a) {
    case Action::Click:
      return "Click";
    case Action::Close:
      return "Close";
    case Action::DoubleClose:
      return "DoubleClose";
    case Action::CloseDuringBox:
      return "CloseDuringBox";
    case Action::TicksDuringBox:
      return "TicksDuringBox";
  }
  return "";
}

using Combination = std::tuple<int /*fault*/, int /*profile*/, int /*config*/, Action>;

class FaultMatrix : public ::testing::TestWithParam<Combination> {};

TEST_P(FaultMatrix, NoCrashNoHangAndOnlyTheBoxesItShould) {
  const auto [fault_index, profile_index, config_index, action] = GetParam();
  const Fault& fault = kFaults[fault_index];
  const Profile& profile = profile_index == 0 ? profiles::KR50() : profiles::KR40();
  const Config& config = kConfigs[config_index];
  // KR40 applies fixed pins and never reads CONFIG.INI, so for it the configuration's family
  // setting has no effect.
  const bool reads_config = profile.config_stage == Profile::ConfigStage::LoadConfig;

  ProgramRun run(profile, simboard::ParseBoardFile(std::string("[board]\n") + fault.board_line));
  run.dir.Write("CONFIG.INI", config.ini);

  size_t startup_transfers = 0;
  // SIZE_MAX means not recorded, which skips the pulse check after the run.
  size_t pulses_before_close = SIZE_MAX;
  bool window_ran = false;
  if (action == Action::CloseDuringBox || action == Action::TicksDuringBox) {
    // Runs for every box, start-up boxes included, so Form1 may still be null; five ticks let the
    // poll timer fire behind the modal box.
    run.backend.while_box_open = [&](const vcl::HeadlessBackend::Box&) {
      if (action == Action::CloseDuringBox && Form1) {
        run.backend.UserClose(*Form1);
        // A click queued after the close; the pulse count checked later shows that it started
        // nothing.
        run.backend.UserClick(*Form1->BitBtn1);
      }
      run.backend.Advance(5 * kTick);
    };
  }
  run.Then([&] {
    window_ran = true;
    // The transfers made before the window ran, so the GPIO-base check looks only at what came
    // after them.
    startup_transfers = run.Board().Transfers().size();
    TForm1& form = run.Form();
    run.backend.Advance(kTick);
    switch (action) {
      case Action::Click:
        run.backend.UserClick(*form.BitBtn1);
        run.backend.Advance(6 * kTick);
        run.backend.UserClose(form);
        break;
      case Action::CloseDuringBox:  // the boxes that open from here on get a click
        // Each sleep the fake OS records counts as one pulse; the count is fixed here, before the
        // close.
        pulses_before_close = run.fake_os->sleeps.size();
        run.backend.UserClose(form);
        break;
      case Action::Close:
      case Action::TicksDuringBox:
        run.backend.UserClose(form);
        break;
      case Action::DoubleClose:  // with a click between, as one batch of queued input
        pulses_before_close = run.fake_os->sleeps.size();
        run.backend.UserClose(form);
        run.backend.UserClick(*form.BitBtn1);
        run.backend.UserClose(form);
        break;
    }
  });

  EXPECT_EQ(run.Run(), 0);
  EXPECT_TRUE(run.Terminated());
  EXPECT_FALSE(run.backend.ran_out_of_script) << "the program ended by its own close";

  const bool init_fails = std::string(fault.board_line) == "init_fails=1";
  const bool kr40_family = reads_config && config.kr40_family;
  // Example: GpioDisabled under KR50 with Kr40FamilyUnattended expects {kNoBase}; under KR40, or
  // with either other configuration, it expects no box.
  Strings want = fault.kr40_family_only && !kr40_family ? Strings{} : fault.boxes;
  const bool released = !init_fails;  // a refused initialisation never reaches the close
  if (released && std::string(fault.board_line) == "shutdown_throws=1") {
    // The release's box comes after every start-up box, and only when the close ran.
    want.push_back("Plain|Tillkick|Delete false!!");
  }
  EXPECT_EQ(Describe(run.backend.Boxes()), want);
  // The init failure is the only fault whose start-up ends before the window runs.
  EXPECT_EQ(window_ran, released);

  const Strings wire = run.Wire();
  const auto shutdowns = std::count(wire.begin(), wire.end(), "SHUTDOWN");
  // When released there must be exactly one SHUTDOWN, it must be the last transfer, and the
  // board's own call count must agree.
  EXPECT_EQ(shutdowns, released ? 1 : 0);
  if (shutdowns) {
    EXPECT_EQ(wire.back(), "SHUTDOWN") << "a transfer after the shutdown";
  }
  EXPECT_EQ(run.Board().ShutdownCalls(), released ? 1 : 0);
  if (pulses_before_close != SIZE_MAX) {
    EXPECT_EQ(run.fake_os->sleeps.size(), pulses_before_close) << "a pulse after the close";
  }

  // Without a GPIO base the close may still shut the library down, but no port may be reached
  // after start-up.
  if (window_ran && run.Form().Hardware.GpioBase == 0) {
    const Strings after = run.WireFrom(startup_transfers);
    EXPECT_TRUE(after.empty() || after == Strings{"SHUTDOWN"})
        << "ports touched without a GPIO base: " << after.front();
  }
}

// Builds names such as Healthy_KR50_Attended_Click from the four indices.
std::string CombinationName(const ::testing::TestParamInfo<Combination>& info) {
  const auto [f, p, c, a] = info.param;
  return std::string(kFaults[f].name) + "_" + (p == 0 ? "KR50" : "KR40") + "_" + kConfigs[c].name +
         "_" + Name(a);
}

INSTANTIATE_TEST_SUITE_P(
    All, FaultMatrix,
    ::testing::Combine(::testing::Range(0, static_cast<int>(std::size(kFaults))),
                       ::testing::Range(0, 2),
                       ::testing::Range(0, static_cast<int>(std::size(kConfigs))),
                       ::testing::Values(Action::Click, Action::Close, Action::DoubleClose,
                                         Action::CloseDuringBox, Action::TicksDuringBox)),
    CombinationName);

}  // namespace
