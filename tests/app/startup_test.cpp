// The program from entry point to exit for every way start-up can end.
#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "drawer/drawer.h"
#include "hw/port_driver.h"
#include "tests/support/boxes.h"
#include "tests/support/harness.h"

namespace {

using testing_support::Describe;
using testing_support::ProgramRun;
using Strings = std::vector<std::string>;

// What a healthy board answers at start-up: bridge identity, base, control word.
const Strings kDiscovery = {"OUT  0CF8 8000F800", "IN   0CFC 27B88086", "OUT  0CF8 8000F848",
                            "IN   0CFC 00000481", "OUT  0CF8 8000F84C", "IN   0CFC 00000010"};

// Joins wire fragments in the order given, so that a case can be built from kDiscovery and
// kPinRoles.
Strings Concat(std::initializer_list<Strings> parts) {
  Strings all;
  for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

struct StartupCase {
  const char* name;
  std::function<void(ProgramRun&)> setup;
  Strings boxes;
  bool terminated_at_startup;  // the loop ends without the window being closed
  int shutdowns;               // ShutdownWinIo calls over the whole run
  // The library unloads the fake OS sees over the whole run.
  int unloads;
  Strings wire;  // transfers up to the end of start-up; empty: not checked
  // Makes gtest print a failing parameter as its case name.
  friend void PrintTo(const StartupCase& c, std::ostream* os) { *os << c.name; }
};

class StartupOutcome : public ::testing::TestWithParam<StartupCase> {};

// Every case runs KR50, which reads CONFIG.INI; the scripted close runs only if start-up reaches
// the window loop.
TEST_P(StartupOutcome, BoxesTerminationReleaseAndWire) {
  const StartupCase& c = GetParam();
  ProgramRun run(profiles::KR50());
  c.setup(run);
  Strings wire_at_startup;
  bool closed_by_script = false;
  // Snapshots the wire when the loop first runs the script, so that later poll transfers are not
  // counted.
  run.backend.script.push_back([&] {
    wire_at_startup = run.Wire();
    closed_by_script = true;
    run.Form().Close();
  });

  EXPECT_EQ(run.Run(), 0);

  EXPECT_EQ(Describe(run.backend.Boxes()), c.boxes);
  // A start-up that ends itself never reaches the script, so closed_by_script is false exactly
  // when the case expects termination at start-up.
  EXPECT_EQ(!closed_by_script, c.terminated_at_startup);
  EXPECT_TRUE(run.Terminated());
  EXPECT_EQ(run.backend.FormsShown(), 1) << "the window is shown, if only for an instant";
  EXPECT_EQ(run.Board().ShutdownCalls(), c.shutdowns);
  EXPECT_EQ(run.fake_os->unloads, c.unloads);
  if (!c.wire.empty()) {
    // For a run that ended at start-up, the whole wire is the start-up wire.
    EXPECT_EQ(c.terminated_at_startup ? run.Wire() : wire_at_startup, c.wire);
  }
}

const char* kNoBase = "Box|Alarm|Unable to get GPIO address, please check the chipset Settings!";
const char* kChipset = "Box|Alarm|Please check the chipset is correct.|topmost";
// The six reads start-up makes after discovery to check the pin roles, all near the base 0x480
// that the 00000481 answer yields.
const Strings kPinRoles = {"IN   04B0 00000030", "IN   04B0 00000030", "IN   0480 14400002",
                           "IN   04B4 00000000", "IN   04B4 00000000", "IN   0484 00400002"};

INSTANTIATE_TEST_SUITE_P(
    Table, StartupOutcome,
    ::testing::Values(
        StartupCase{"AllWell",
                    [](ProgramRun&) {},
                    {},
                    false,
                    1,
                    1,
                    Concat({{"INIT ok"}, kDiscovery, kPinRoles})},
        StartupCase{"LibraryFileMissing",
                    [](ProgramRun& r) {
                      // The harness's library files are off and only the .sys exists; the run ends
                      // at start-up with no shutdown or unload.
                      r.library_files = false;
                      r.dir.Write("WinIo32.sys", "");
                    },
                    {"Plain|Tillkick|Not found WinIo32.dll !"},
                    true,
                    0,
                    0,
                    {}},
        StartupCase{"DriverFileMissingStillNamesTheLibrary",
                    [](ProgramRun& r) {
                      // The reverse case: the DLL is there without the .sys, and the box still
                      // names the DLL.
                      r.library_files = false;
                      r.dir.Write("WinIo32.dll", "");
                    },
                    {"Plain|Tillkick|Not found WinIo32.dll !"},
                    true,
                    0,
                    0,
                    {}},
        StartupCase{"LibraryFailsToLoad",
                    [](ProgramRun& r) { r.fake_os->load_fails = true; },
                    {},
                    true,
                    0,
                    0,
                    {}},
        StartupCase{"CalledEntryPointMissing",
                    [](ProgramRun& r) { r.fake_os->missing_entries = {"GetPortVal"}; },
                    {"Plain|Tillkick|Not found GetPortVal in WinIo32.dll !"},
                    true,
                    0,
                    1,
                    {}},
        StartupCase{"UnusedEntryPointMissing",
                    [](ProgramRun& r) {
                      // Two entry points that are resolved but never called at start-up; unlike a
                      // missing GetPortVal, their absence raises no box.
                      r.fake_os->missing_entries = {"MapPhysToLin", "RemoveWinIoDriver"};
                    },
                    {},
                    false,
                    1,
                    1,
                    {}},
        StartupCase{"InitFails",
                    [](ProgramRun& r) { r.board_config.init_fails = true; },
                    {"Plain|Tillkick|WinIO init error!", "Plain|Tillkick|0000", kChipset, kNoBase},
                    true,
                    0,
                    0,
                    {"INIT fail", "OUT  0CF8 8000F800 rejected", "IN   0CFC --------"}},
        StartupCase{"ForeignChipset",
                    [](ProgramRun& r) { r.board_config.vendor_device = 0x12341022; },
                    {"Plain|Tillkick|12341022", kChipset, kNoBase},
                    false,
                    1,
                    1,
                    {"INIT ok", "OUT  0CF8 8000F800", "IN   0CFC 12341022"}},
        StartupCase{"EmptySlot",
                    [](ProgramRun& r) { r.board_config.empty_slot = true; },
                    {"Plain|Tillkick|FFFFFFFF", kChipset, kNoBase},
                    false,
                    1,
                    1,
                    {}},
        StartupCase{"ReadsStoreNothing",
                    [](ProgramRun& r) { r.board_config.reads_store_nothing = true; },
                    {"Plain|Tillkick|0000", kChipset, kNoBase},
                    false,
                    1,
                    1,
                    {}},
        StartupCase{"BaseRegisterZero",
                    [](ProgramRun& r) { r.board_config.gpio_base_reg = 0; },
                    {kNoBase},
                    false,
                    1,
                    1,
                    Concat({{"INIT ok"},
                            {"OUT  0CF8 8000F800", "IN   0CFC 27B88086", "OUT  0CF8 8000F848",
                             "IN   0CFC 00000000", "OUT  0CF8 8000F84C", "IN   0CFC 00000010"}})},
        StartupCase{"Kr40FamilyGpioDisabled",
                    [](ProgramRun& r) {
                      // A control word of 0 is checked only under a KR40-family model name; the
                      // lower-case name still counts as that family.
                      r.board_config.gpio_control = 0;
                      r.dir.Write("CONFIG.INI", "[CONFIG]\nModelName=ptv-kr40\n");
                    },
                    {kNoBase},
                    false,
                    1,
                    1,
                    {}},
        StartupCase{"PinRolesWrong",
                    [](ProgramRun& r) { r.board_config.io_sel[1] = 0x10; },
                    {"Box|Alarm|And till kick relevant chipset set wrong!"},
                    false,
                    1,
                    1,
                    Concat({{"INIT ok"},
                            kDiscovery,
                            {"IN   04B0 00000030", "IN   04B0 00000030", "IN   0480 14400002",
                             "IN   04B4 00000010"}})},
        StartupCase{"ShutdownThrows",
                    [](ProgramRun& r) { r.board_config.shutdown_throws = true; },
                    {"Plain|Tillkick|Delete false!!"},
                    false,
                    1,
                    0,
                    {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Startup, NoBaseLeavesTheWindowOpenWithoutPollAndButton) {
  simboard::BoardConfig board;
  // A vendor_device of 0xFFFF leaves no base; polling and the button stay off, but the driver
  // stays ready so that the close still releases it.
  board.vendor_device = 0xFFFF;
  ProgramRun run(profiles::KR50(), board);
  bool checked = false;
  run.backend.script.push_back([&] {
    // Five poll ticks pass with no timer armed, so the status caption stays empty.
    run.backend.Advance(1000);
    EXPECT_EQ(run.Form().Hardware.GpioBase, 0u);
    EXPECT_EQ(run.Form().DrawStatus->Caption, "");
    EXPECT_FALSE(run.Form().BitBtn1->Enabled);
    EXPECT_FALSE(run.Form().Timer1->Enabled);
    EXPECT_EQ(run.backend.ArmedTimers(), 0);
    EXPECT_TRUE(run.Form().Hardware.DriverReady) << "the close still shuts the library down";
    checked = true;
    run.Form().Close();
  });
  run.Run();
  EXPECT_TRUE(checked);
  EXPECT_EQ(run.Board().ShutdownCalls(), 1);
}

TEST(Startup, CaptionAndStatusLine) {
  struct Case {
    const Profile& profile;
    const char* ini;  // nullptr: no CONFIG.INI
    const char* caption;
    const char* status;
    uint32_t base;
  };
  // The caption joins ModelName and TestProjectName with two spaces. A KR50 given a KR40-family
  // name gets base 0x4C0 and shows it in the status line; KR40 ignores the file.
  const Case cases[] = {
      {profiles::KR50(), nullptr, "  ", "", 0x480},
      {profiles::KR40(), nullptr, "  ", "", 0x480},
      {profiles::KR50(), "[CONFIG]\nModelName=PTV-KR50\nTestProjectName=Line 3\n",
       "PTV-KR50  Line 3", "", 0x480},
      {profiles::KR50(), "[CONFIG]\nModelName=PTV-KR50\n", "PTV-KR50  ", "", 0x480},
      {profiles::KR50(), "[CONFIG]\nModelName=ptv-kr40\n", "ptv-kr40  ", "GPIO BaseAdd: 000004C0",
       0x4C0},
      {profiles::KR40(), "[CONFIG]\nModelName=PTV-KR40\n", "  ", "", 0x480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.profile.name) + " with " + (c.ini ? c.ini : "no file"));
    simboard::BoardConfig board;
    // With 0x4C1 the two families differ: 0x4C0 for KR40 and 0x480 otherwise.
    board.gpio_base_reg = 0x4C1;
    ProgramRun run(c.profile, board);
    if (c.ini) run.dir.Write("CONFIG.INI", c.ini);
    run.backend.script.push_back([&] {
      EXPECT_EQ(run.Form().Caption, c.caption);
      EXPECT_EQ(run.Form().MainMsg->Caption, c.status);
      EXPECT_EQ(run.Form().Hardware.GpioBase, c.base);
      run.Form().Close();
    });
    run.Run();
  }
}

TEST(FindGpioBase, MaskFollowsTheModelFamily) {
  struct Case {
    uint32_t reg;
    const char* model;
    uint32_t base;
  };
  // The table fits a mask of 0xFFC0 for a name containing kr40 in any case and 0xFF80 otherwise:
  // 0x12340481 gives 0x480 either way, and 0xFFFF under xKR40x gives 0xFFC0.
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
    EXPECT_EQ(run.Form().Hardware.GpioBase, c.base);
  }
}

TEST(Startup, GpioDisabledShowsTheControlWord) {
  simboard::BoardConfig board;
  // A control word of 0x0000ABE0 is taken as disabled; the status shows it as eight hex digits and
  // no base is kept.
  board.gpio_control = 0x0000ABE0;
  ProgramRun run(profiles::KR50(), board);
  run.dir.Write("CONFIG.INI", "[CONFIG]\nModelName=KR40\n");
  run.backend.script.push_back([&] {
    EXPECT_EQ(run.Form().MainMsg->Caption, "GPIO is not enable.0000ABE0");
    run.Form().Close();
  });
  run.Run();
  EXPECT_EQ(run.Form().Hardware.GpioBase, 0u);
}

TEST(Startup, ExceptionEscapingAStageIsShownAndTheWindowStillOpens) {
  struct Case {
    const char* name;
    std::function<void()> thrower;
    const char* box;
  };
  const Case cases[] = {
      {"framework", [] { throw vcl::Exception("Bad value"); }, "Error|Tillkick|Bad value|stop"},
      {"other", [] { throw std::runtime_error("not shown"); }, "Error|Tillkick||stop"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(profiles::KR50());
    // The throw comes while InitializeWinIo is resolved, before any transfer, so the wire stays
    // empty. A framework exception's message fills the box; any other exception leaves the text
    // empty.
    run.fake_os->on_resolve = [&](const std::string& name) {
      if (name == "InitializeWinIo") c.thrower();
    };
    bool window_ran = false;
    run.backend.script.push_back([&] {
      window_ran = true;
      EXPECT_EQ(run.Form().Caption, "Form1") << "the stages after the exception are skipped";
      run.Form().Close();
    });
    EXPECT_EQ(run.Run(), 0);
    EXPECT_EQ(Describe(run.backend.Boxes()), Strings{c.box});
    EXPECT_TRUE(window_ran);
    EXPECT_TRUE(run.Wire().empty());
  }
}

// Without a display there is no window to show a verdict: nothing is loaded and nothing
// reaches the board, not even the automatic run's pulse.
TEST(Startup, NoDisplayTouchesNothing) {
  ProgramRun run(profiles::KR50());
  run.backend.no_display = true;
  // AutoRun and AutoClose would pulse and close with no user action; even these must never be
  // reached.
  run.dir.Write("CONFIG.INI", "[CONFIG]\nAutoRun=1\nAutoClose=1\n");
  // A non-zero result is the only sign of the failure, since no box can be shown.
  EXPECT_NE(run.Run(), 0);
  EXPECT_EQ(run.fake_os->loads, 0);
  EXPECT_TRUE(run.Wire().empty());
  EXPECT_EQ(Form1, nullptr);
  EXPECT_TRUE(run.backend.Boxes().empty());
}

// The display going away ends the program, but the window's close runs first and releases
// the library: while the window runs, in a start-up box, and once only when the release's
// own box is open.
TEST(Startup, ALostDisplayStillReleasesTheLibrary) {
  struct Case {
    const char* name;
    std::function<void(simboard::BoardConfig&)> board;
    bool in_box;  // lost while the first box is open; else while the window runs
    // An init failure unloads the library without a shutdown, and a throwing shutdown leaves the
    // library loaded.
    int shutdowns;
    int unloads;
  };
  const Case cases[] = {
      {"running", [](simboard::BoardConfig&) {}, false, 1, 1},
      {"in the missing-base alarm", [](simboard::BoardConfig& b) { b.gpio_base_reg = 0; }, true, 1,
       1},
      {"in the init error box", [](simboard::BoardConfig& b) { b.init_fails = true; }, true, 0, 1},
      {"in the release's box", [](simboard::BoardConfig& b) { b.shutdown_throws = true; }, true, 1,
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(profiles::KR50());
    c.board(run.board_config);
    bool lost = false;
    auto lose = [&] {
      // std::exchange makes the display go only once, though while_box_open fires for every box.
      if (!std::exchange(lost, true)) run.backend.LoseDisplay();
    };
    if (c.in_box) run.backend.while_box_open = [&](const vcl::HeadlessBackend::Box&) { lose(); };
    run.Then([&] {
      run.backend.Advance(200);
      if (c.in_box) {
        // For the throwing shutdown, this close raises the release's box, where the display is
        // then lost.
        run.Form().Close();  // the release's box
      } else {
        lose();
      }
    });
    run.Run();
    EXPECT_TRUE(lost);
    EXPECT_TRUE(run.Terminated());
    EXPECT_EQ(run.Board().ShutdownCalls(), c.shutdowns);
    EXPECT_EQ(run.fake_os->unloads, c.unloads);
  }
}

// Names are resolved in this fixed order even when nothing calls them, as with MapPhysToLin.
TEST(Startup, BindingResolvesAllTenNamesInOrder) {
  ProgramRun run(profiles::KR40());
  run.Run();
  EXPECT_EQ(run.fake_os->resolved,
            (Strings{"InitializeWinIo", "ShutdownWinIo", "GetPortVal", "SetPortVal", "MapPhysToLin",
                     "UnmapPhysicalMemory", "GetPhysLong", "SetPhysLong", "InstallWinIoDriver",
                     "RemoveWinIoDriver"}));
}

}  // namespace

// The window's pin operations read the bank at the base start-up found, and say nothing
// on a healthy board; a write reads back what it wrote.
TEST(PinOperations, AnswerAsTheBoardIsWired) {
  struct Case {
    int32_t pin;
    bool selected, input;
  };
  // On the default board pins 36, 37 and 26 are selected outputs, 1 and 22 are selected inputs,
  // and 2 is not selected.
  const Case cases[] = {{36, true, false}, {37, true, false}, {1, true, true},
                        {22, true, true},  {26, true, false}, {2, false, false}};
  ProgramRun run(profiles::KR50());
  run.Then([&] {
    TForm1& form = run.Form();
    for (const Case& c : cases) {
      SCOPED_TRACE("pin " + std::to_string(c.pin));
      EXPECT_EQ(form.IsGpioSelected(c.pin), c.selected);
      EXPECT_EQ(form.IsGpioInput(c.pin), c.input);
    }
    // Kick pin 36 starts low; each write must report success and read back as written.
    EXPECT_FALSE(form.ReadGpioLevel(36));
    EXPECT_TRUE(form.WriteGpioLevel(36, true));
    EXPECT_TRUE(form.ReadGpioLevel(36));
    EXPECT_TRUE(form.WriteGpioLevel(36, false));
    EXPECT_FALSE(form.ReadGpioLevel(36));
    // A raw read of that register must show the 0x30 bits clear after the final write.
    EXPECT_EQ(form.ReadPort(form.Hardware.GpioBase + 0x38) & 0x30u, 0u);  // GP_LVL2
    form.Close();
  });
  run.Run();
  // None of these pin calls may open a box on the healthy board.
  EXPECT_TRUE(run.BoxTexts().empty());
}
