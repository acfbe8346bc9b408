// Drawer control in virtual time: pin-role check, pulse, status poll, verdict and the
// unattended run.
#include "drawer/drawer.h"

#include <gtest/gtest.h>

#include "hw/port_driver.h"
#include "tests/support/boxes.h"
#include "tests/support/harness.h"

namespace {

using testing_support::Describe;
using testing_support::ProgramRun;
using Strings = std::vector<std::string>;

// The poll period in ms of virtual time; each step of the helpers below advances by one tick.
constexpr uint64_t kTick = 200;

// One poll tick's worth of idle time, and what the window shows after it.
struct Seen {
  std::string drawer;
  bool button;
  std::string status;
  int32_t ticks_left;
  bool operator==(const Seen&) const = default;
  friend std::ostream& operator<<(std::ostream& os, const Seen& s) {
    return os << "{" << s.drawer << ", " << (s.button ? "enabled" : "disabled") << ", \""
              << s.status << "\", " << s.ticks_left << "}";
  }
};

// A snapshot of the drawer caption, whether the button is enabled, the status caption and the
// remaining verdict ticks.
Seen Look(ProgramRun& run) {
  TForm1& f = run.Form();
  return {f.DrawStatus->Caption, f.BitBtn1->Enabled, f.MainMsg->Caption, f.Drawer.VerdictTicks};
}

// Advances one tick before each of the `n` snapshots, so seen[i] shows the state after i + 1
// ticks.
std::vector<Seen> Ticks(ProgramRun& run, int n) {
  std::vector<Seen> seen;
  for (int i = 0; i < n; ++i) {
    run.backend.Advance(kTick);
    seen.push_back(Look(run));
  }
  return seen;
}

// The settled states: an open drawer disables the button and shows PASS, while a closed one
// re-enables it and shows FAIL.
const Seen kOpenPass{"Draw Open", false, "PASS", 0};
const Seen kClosedFail{"Draw Close", true, "FAIL", 0};

// Five snapshots with ticks_left 4, 3, 2, 1 and 0: a pulse arms the countdown at 5, and each tick
// takes one off.
std::vector<Seen> Countdown(Seen each) {
  std::vector<Seen> out;
  for (int32_t left = 4; left >= 0; --left) {
    each.ticks_left = left;
    out.push_back(each);
  }
  return out;
}

TEST(Pulse, RaisesBothLinesForThePulseWidthAndArmsTheCountdown) {
  struct Case {
    const Profile& profile;
    const char* level_port;
    uint32_t bit1, bit2;
    const char* last_read;  // the KR40 kick lines share their register with the sense line
  };
  // KR50 kicks bits 4 and 5 of 0x4B8; KR40 kicks bits 26 and 28 of 0x48C.
  for (const Case& c : {Case{profiles::KR50(), "04B8", 1u << 4, 1u << 5, "00000000"},
                        Case{profiles::KR40(), "048C", 1u << 26, 1u << 28, "00400002"}}) {
    SCOPED_TRACE(c.profile.name);
    ProgramRun run(c.profile);
    size_t before = 0;
    run.Then([&] {
      // One tick first, so the count taken next excludes that tick's poll read.
      run.backend.Advance(kTick);
      before = run.Board().Transfers().size();
      ASSERT_TRUE(run.backend.UserClick(*run.Form().BitBtn1));
      run.Form().Close();
    });
    run.Run();
    auto hex = [](uint32_t v) {
      char b[9];
      std::snprintf(b, sizeof b, "%08X", v);
      return std::string(b);
    };
    const std::string p = c.level_port;
    const uint32_t both = c.bit1 | c.bit2;
    const Strings pulse = {"IN   " + p + " 00000000",       "OUT  " + p + " " + hex(c.bit1),
                           "IN   " + p + " " + hex(c.bit1), "IN   " + p + " " + hex(c.bit1),
                           "OUT  " + p + " " + hex(both),   "IN   " + p + " " + hex(both),
                           "IN   " + p + " " + hex(both),   "OUT  " + p + " " + hex(c.bit2),
                           "IN   " + p + " " + hex(c.bit2), "IN   " + p + " " + hex(c.bit2),
                           "OUT  " + p + " 00000000",       "IN   " + p + " " + c.last_read};
    Strings wire = run.WireFrom(before);
    // Cuts off the poll reads that follow; if fewer transfers were logged, the padding with empty
    // strings makes the comparison fail.
    wire.resize(pulse.size());
    EXPECT_EQ(wire, pulse);
    const auto& t = run.Board().Transfers();
    // Index 4 is the write raising both lines and index 6 is the first read after the sleep, so
    // their gap is the pulse width.
    EXPECT_EQ(t[before + 6].time_ms - t[before + 4].time_ms, c.profile.pulse_ms)
        << "the lines stay high for the pulse width";
    EXPECT_EQ(run.Form().Drawer.VerdictTicks, 5);
  }
}

// From the raise of the first kick line to the lowering of the second, as the board saw it.
struct Kick {
  double start_ms, end_ms;
};

// A kick opens when a write to the level port sets any masked line after all were low, and closes
// at the write that lowers them all; end_ms stays -1 while still open.
std::vector<Kick> Kicks(ProgramRun& run, uint16_t level_port, uint32_t lines) {
  std::vector<Kick> kicks;
  bool high = false;
  for (const simboard::Transfer& t : run.Board().Transfers()) {
    if (t.kind != simboard::Transfer::Kind::Write || t.port != level_port) continue;
    const bool any = (t.value & lines) != 0;
    if (any && !high) kicks.push_back({t.time_ms, -1});
    // back() exists here, because `high` is only true after a kick was pushed.
    if (!any && high) kicks.back().end_ms = t.time_ms;
    high = any;
  }
  return kicks;
}

// A click that waited behind a pulse, or came soon after it, gets its own pulse one pulse
// width after the last one ended; a later click is not held back. The user's click and the
// automatic run alike, in both profiles.
TEST(Pulse, OffTimeIsAtLeastThePulseWidth) {
  struct Case {
    const char* name;
    const Profile& profile;
    bool auto_run;    // the first pulse is the automatic run's
    uint64_t gap_ms;  // from the end of the first pulse to the second click
    uint16_t level_port;
    uint32_t lines;
  };
  // The masks: 0x30 is bits 4 and 5, and 0x14000000 is bits 26 and 28.
  const Case cases[] = {
      {"KR50, queued behind the pulse", profiles::KR50(), false, 0, 0x4B8, 0x30},
      {"KR40, queued behind the pulse", profiles::KR40(), false, 0, 0x48C, 0x14000000},
      {"KR50, soon after", profiles::KR50(), false, 100, 0x4B8, 0x30},
      {"KR40, soon after", profiles::KR40(), false, 150, 0x48C, 0x14000000},
      {"KR50, after the off time", profiles::KR50(), false, 400, 0x4B8, 0x30},
      {"KR50, after the automatic run", profiles::KR50(), true, 0, 0x4B8, 0x30},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(c.profile);
    run.board_config.jammed = true;  // the button stays enabled after a pulse
    if (c.auto_run) run.dir.Write("CONFIG.INI", "[CONFIG]\nAutoRun=1\n");
    run.Then([&] {
      if (c.auto_run) {
        run.backend.Advance(0);  // the tick that fell due during the pulse enables the button
      } else {
        run.backend.Advance(kTick);
        ASSERT_TRUE(run.backend.UserClick(*run.Form().BitBtn1));
      }
      run.backend.Advance(c.gap_ms);
      ASSERT_TRUE(run.backend.UserClick(*run.Form().BitBtn1));
      EXPECT_EQ(run.Form().Drawer.VerdictTicks, 5) << "the countdown still starts with the pulse";
      run.Form().Close();
    });
    run.Run();
    const std::vector<Kick> kicks = Kicks(run, c.level_port, c.lines);
    ASSERT_EQ(kicks.size(), 2u);
    const double width = c.profile.pulse_ms;
    for (const Kick& k : kicks) EXPECT_EQ(k.end_ms - k.start_ms, width) << "the on time stays";
    // With KR50's 300 ms width, a gap of 0 or 100 ms pushes the second kick to 300 ms after the
    // first ends, while a 400 ms gap stays 400.
    EXPECT_EQ(kicks[1].start_ms - kicks[0].end_ms, std::max<double>(width, c.gap_ms));
  }
}

TEST(Poll, NoPulseNeverWritesTheStatusLine) {
  ProgramRun run(profiles::KR50());
  run.Then([&] {
    const int writes = run.backend.PropertyWrites(*run.Form().MainMsg);
    const size_t before = run.Board().Transfers().size();
    const auto seen = Ticks(run, 10);
    // Without a pulse, the status caption keeps its empty start value.
    EXPECT_EQ(seen.back(), (Seen{"Draw Close", true, "", 0}));
    EXPECT_EQ(run.backend.PropertyWrites(*run.Form().MainMsg), writes);
    EXPECT_EQ(run.Board().Transfers().size() - before, 10u) << "one sense read a tick";
    EXPECT_EQ(run.backend.PropertyWrites(*run.Form().BitBtn1), 1)
        << "enabled once, not on every tick";
    run.Form().Close();
  });
  run.Run();
}

TEST(Poll, WhatTheUserSeesAfterAPulse) {
  struct Case {
    const char* name;
    std::function<void(simboard::BoardConfig&)> board;
    std::vector<Seen> ticks;  // the five counted ticks and one after
  };
  // Each expectation is the five countdown snapshots plus one after the count runs out, which must
  // not change.
  std::vector<Seen> opens = Countdown(kOpenPass);
  opens.push_back(kOpenPass);
  std::vector<Seen> jams = Countdown(kClosedFail);
  jams.push_back(kClosedFail);
  // Opens at the end of the pulse (t=500) and is pushed shut at t=950.
  const std::vector<Seen> shut = {{"Draw Open", false, "PASS", 4}, {"Draw Open", false, "PASS", 3},
                                  {"Draw Open", false, "PASS", 2}, {"Draw Close", true, "FAIL", 1},
                                  {"Draw Close", true, "FAIL", 0}, {"Draw Close", true, "FAIL", 0}};
  const Case cases[] = {
      {"opens and stays open", [](simboard::BoardConfig&) {}, opens},
      {"does not open", [](simboard::BoardConfig& b) { b.jammed = true; }, jams},
      {"opens and is shut", [](simboard::BoardConfig& b) { b.auto_shut_ms = 450; }, shut},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(profiles::KR50());
    c.board(run.board_config);
    run.Then([&] {
      run.backend.Advance(kTick);
      ASSERT_TRUE(run.backend.UserClick(*run.Form().BitBtn1));         // t=200, lines low at t=500
      // The comma operator dispatches the overdue tick first, then snapshots, so the first entry
      // shows 4 left.
      std::vector<Seen> seen = {(run.backend.Advance(0), Look(run))};  // the overdue tick
      for (const Seen& s : Ticks(run, 5)) seen.push_back(s);
      // In the shut case, the lines drop at 500 and the drawer shuts at 950; the fourth snapshot
      // is the first one after that, so it flips to closed and FAIL with 1 left.
      EXPECT_EQ(seen, c.ticks);
      run.Form().Close();
    });
    run.Run();
  }
}

TEST(Poll, ASecondPulseRestartsTheCountdown) {
  ProgramRun run(profiles::KR50());
  run.board_config.jammed = true;
  run.Then([&] {
    run.backend.Advance(kTick);
    run.backend.UserClick(*run.Form().BitBtn1);
    run.backend.Advance(0);
    Ticks(run, 1);
    // 5 armed, minus the overdue tick and one more, leaves 3.
    EXPECT_EQ(run.Form().Drawer.VerdictTicks, 3);
    ASSERT_TRUE(run.backend.UserClick(*run.Form().BitBtn1));
    // The second click re-arms the countdown to 5 rather than adding to the 3 left.
    EXPECT_EQ(run.Form().Drawer.VerdictTicks, 5);
    run.backend.Advance(0);
    std::vector<Seen> seen = {Look(run)};
    for (const Seen& s : Ticks(run, 5)) seen.push_back(s);
    EXPECT_EQ(seen, [] {
      auto v = Countdown(kClosedFail);
      v.push_back(kClosedFail);
      return v;
    }());
    run.Form().Close();
  });
  run.Run();
}

TEST(Poll, AutoCloseClosesOnTheFourthCountedTick) {
  struct Case {
    const char* name;
    bool jammed;
    const char* verdict;
  };
  for (const Case& c : {Case{"pass", false, "PASS"}, Case{"fail", true, "FAIL"}}) {
    SCOPED_TRACE(c.name);
    ProgramRun run(profiles::KR50());
    run.board_config.jammed = c.jammed;
    run.dir.Write("CONFIG.INI", "[CONFIG]\nAutoClose=1\n");
    int counted = 0;
    run.Then([&] {
      run.backend.Advance(5 * kTick);
      EXPECT_FALSE(run.Terminated()) << "no pulse, no close";
      run.backend.UserClick(*run.Form().BitBtn1);
      // The cap of ten ticks keeps the loop finite if the close never comes.
      while (!run.Terminated() && counted < 10) {
        run.backend.Advance(kTick);
        ++counted;
      }
      EXPECT_EQ(run.Form().MainMsg->Caption, c.verdict);
    });
    run.Run();
    EXPECT_TRUE(run.Terminated());
    EXPECT_FALSE(run.backend.ran_out_of_script);
    // Four counted ticks take the countdown from 5 to 1, and the close stops it there.
    EXPECT_EQ(run.Form().Drawer.VerdictTicks, 1);
    EXPECT_EQ(run.Board().ShutdownCalls(), 1);
    EXPECT_EQ(run.Wire().back(), "SHUTDOWN") << "nothing touches the board after the release";
  }
}

struct PinRoleCase {
  const char* name;
  std::function<void(simboard::BoardConfig&)> board;
  // How many pin reads the check makes before stopping, counting the failing one; the cases below
  // show the order: the three use-select bits first, then the three direction bits.
  int tests_made;
  // Lets gtest print the case by its name.
  friend void PrintTo(const PinRoleCase& c, std::ostream* os) { *os << c.name; }
};

class PinRoles : public ::testing::TestWithParam<PinRoleCase> {};

TEST_P(PinRoles, AFailedTestStopsTheCheckAndLeavesTheWindowWithoutPoll) {
  const PinRoleCase& c = GetParam();
  ProgramRun run(profiles::KR50());
  c.board(run.board_config);
  run.Then([&] {
    // Init and the three configuration reads come first; then one read per pin test.
    EXPECT_EQ(run.Board().Transfers().size(), 1u + 6u + static_cast<size_t>(c.tests_made));
    const size_t before = run.Board().Transfers().size();
    // Ten ticks with no new transfer show that no poll timer runs.
    run.backend.Advance(10 * kTick);
    EXPECT_EQ(run.Board().Transfers().size(), before) << "no poll";
    EXPECT_EQ(run.Form().DrawStatus->Caption, "");
    EXPECT_FALSE(run.Form().BitBtn1->Enabled);
    EXPECT_FALSE(run.backend.UserClick(*run.Form().BitBtn1));
    run.Form().Close();
  });
  run.Run();
  EXPECT_EQ(Describe(run.backend.Boxes()),
            Strings{"Box|Alarm|And till kick relevant chipset set wrong!"});
}

// A set io_sel bit makes a pin an input: the kick pins must have it clear and the sense pin must
// have it set.
INSTANTIATE_TEST_SUITE_P(
    Table, PinRoles,
    ::testing::Values(
        PinRoleCase{"FirstKickPinNotGpio", [](auto& b) { b.use_sel[1] &= ~(1u << 4); }, 1},
        PinRoleCase{"SecondKickPinNotGpio", [](auto& b) { b.use_sel[1] &= ~(1u << 5); }, 2},
        PinRoleCase{"SensePinNotGpio", [](auto& b) { b.use_sel[0] &= ~(1u << 1); }, 3},
        PinRoleCase{"FirstKickPinAnInput", [](auto& b) { b.io_sel[1] |= 1u << 4; }, 4},
        PinRoleCase{"SecondKickPinAnInput", [](auto& b) { b.io_sel[1] |= 1u << 5; }, 5},
        PinRoleCase{"SensePinAnOutput", [](auto& b) { b.io_sel[0] &= ~(1u << 1); }, 6}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AutoRun, DrawerOpenAtStartFiresNothing) {
  ProgramRun run(profiles::KR50());
  run.board_config.start_open = true;
  run.dir.Write("CONFIG.INI", "[CONFIG]\nAutoRun=1\nAutoClose=1\n");
  run.dir.Write(kResultFile, "old");
  run.Then([&] {
    // The first tick already shows the open drawer, with the status still empty and the button
    // disabled.
    EXPECT_EQ(Ticks(run, 1), std::vector<Seen>{(Seen{"Draw Open", false, "", 0})});
    Ticks(run, 10);
    EXPECT_FALSE(run.Terminated());
    run.Form().Close();
  });
  run.Run();
  // No sleep means no pulse, and nothing was deleted, so the old result file keeps its content.
  EXPECT_TRUE(run.fake_os->sleeps.empty()) << "no pulse";
  EXPECT_TRUE(run.fake_os->deleted.empty());
  EXPECT_EQ(run.dir.Read(kResultFile), "old");
}

TEST(AutoRun, DrawerClosedPulsesBeforeTheWindowIsShown) {
  struct Case {
    const char* name;
    bool stale_file;
    bool auto_close;
  };
  for (const Case& c : {Case{"stale result file, auto close", true, true},
                        Case{"no result file, stays open", false, false}}) {
    SCOPED_TRACE(c.name);
    ProgramRun run(profiles::KR50());
    run.dir.Write("CONFIG.INI", std::string("[CONFIG]\nAutoRun=1\nAutoClose=") +
                                    (c.auto_close ? "1" : "0") + "\n");
    if (c.stale_file) run.dir.Write(kResultFile, "[Response]\r\nResult=PASS\r\n");
    std::vector<Seen> seen;
    run.Then([&] {
      EXPECT_EQ(run.backend.FormsShown(), 1);
      // The virtual clock already stands at one pulse width, because the sleep ran before the
      // window appeared.
      EXPECT_EQ(run.backend.Now(), profiles::KR50().pulse_ms) << "the pulse delayed the window";
      run.backend.Advance(0);  // the tick that fell due during the pulse
      seen.push_back(Look(run));
      for (int i = 0; i < 5 && !run.Terminated(); ++i) seen.push_back(Ticks(run, 1).back());
      if (!run.Terminated()) run.Form().Close();
    });
    run.Run();
    ASSERT_EQ(run.fake_os->sleeps.size(), 1u);
    // The first element is when the sleep began: at time 0.
    EXPECT_EQ(run.fake_os->sleeps[0].first, 0u) << "fired during start-up";
    // A stale result file is deleted before the pulse; either way, none exists afterwards.
    EXPECT_EQ(run.fake_os->deleted.size(), c.stale_file ? 1u : 0u);
    EXPECT_FALSE(std::filesystem::exists(run.dir.Path() / kResultFile));
    std::vector<Seen> want = Countdown(kOpenPass);
    // With AutoClose, the run ends on the fourth counted tick, so only the snapshots with 4, 3, 2
    // and 1 left are taken.
    if (c.auto_close)
      want.resize(4);
    else
      want.push_back(kOpenPass);
    EXPECT_EQ(seen, want);
  }
}

TEST(Close, NoTickReachesTheBoardAfterTheRelease) {
  ProgramRun run(profiles::KR50());
  run.board_config.shutdown_throws = true;
  // The board's shutdown throws, and this hook advances ten ticks while the resulting error box is
  // open.
  run.backend.while_box_open = [&](const vcl::HeadlessBackend::Box&) {
    run.backend.Advance(10 * kTick);  // the error box's own loop dispatches due ticks
  };
  run.Then([&] {
    Ticks(run, 2);
    run.Form().Close();
  });
  run.Run();
  EXPECT_EQ(Describe(run.backend.Boxes()), Strings{"Plain|Tillkick|Delete false!!"});
  EXPECT_EQ(run.Wire().back(), "SHUTDOWN");
  // The unload count stays 0, so the library stays loaded after the failed shutdown.
  EXPECT_EQ(run.fake_os->unloads, 0) << "the failed shutdown skips the unload";
}

// One turn of a real message loop can hand over several queued events at once: a click
// and a close that came in during a pulse, or a second press of the close button. Nothing
// queued behind the close may reach the board, and the library is released once.
TEST(Close, EventsQueuedBehindACloseReachNoHandler) {
  struct Case {
    const char* name;
    const char* ini;
    std::function<void(ProgramRun&)> batch;  // one turn of the loop
    int pulses;
  };
  // UserClick and UserClose, rather than direct calls, go through the backend the way user input
  // would.
  auto click = [](ProgramRun& r) { r.backend.UserClick(*r.Form().BitBtn1); };
  auto close = [](ProgramRun& r) { r.backend.UserClose(r.Form()); };
  auto ticks = [](ProgramRun& r) { r.backend.Advance(5 * kTick); };
  const Case cases[] = {
      {"two close requests", "", [&](ProgramRun& r) { close(r), close(r); }, 0},
      {"click, close, click", "", [&](ProgramRun& r) { click(r), close(r), click(r); }, 1},
      {"close, then due ticks", "", [&](ProgramRun& r) { close(r), ticks(r); }, 0},
      {"close from code twice", "", [&](ProgramRun& r) { r.Form().Close(), r.Form().Close(); }, 0},
      // The automatic close lands on a tick; a click and a close wait behind it.
      {"auto close, then a click and a close", "[CONFIG]\nAutoClose=1\n",
       [&](ProgramRun& r) {
         click(r);
         r.backend.Advance(0);
         // The click arms 5; the overdue tick and three more make four counted ticks, and the
         // fourth closes the window.
         r.backend.Advance(3 * kTick);  // the fourth counted tick closes
         click(r), close(r), ticks(r);
       },
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun run(profiles::KR50());
    run.board_config.jammed = true;  // the button stays enabled after a pulse
    // Most cases write an empty file, which leaves every switch off.
    run.dir.Write("CONFIG.INI", c.ini);
    run.Then([&] {
      run.backend.Advance(kTick);
      c.batch(run);
    });
    run.Run();
    EXPECT_FALSE(run.backend.ran_out_of_script);
    // One shutdown and one unload, whichever of the queued events asked for the close.
    EXPECT_EQ(run.Board().ShutdownCalls(), 1);
    EXPECT_EQ(run.fake_os->unloads, 1);
    EXPECT_EQ(run.Wire().back(), "SHUTDOWN") << "no transfer after the release";
    // Only a click handled before the close pulses, so the click queued behind it adds no sleep.
    EXPECT_EQ(run.fake_os->sleeps.size(), static_cast<size_t>(c.pulses));
    EXPECT_TRUE(run.backend.Boxes().empty());
  }
}

// A port transfer that comes after the release, by whatever path, stays off the library.
TEST(Close, NoTransferReachesTheLibraryAfterTheRelease) {
  ProgramRun run(profiles::KR50());
  run.Then([&] {
    ReleasePortDriver(run.Form().Hardware);
    // A read after the release returns 0, and the write after it must not reach the board either.
    EXPECT_EQ(ReadPort32(run.Form().Hardware, 0xCFC), 0u);
    WritePort32(run.Form().Hardware, 0xCF8, 0x8000F800);
    // A second release must not shut down or unload again.
    ReleasePortDriver(run.Form().Hardware);
  });
  run.Run();
  EXPECT_EQ(run.Board().ShutdownCalls(), 1);
  EXPECT_EQ(run.fake_os->unloads, 1);
  EXPECT_EQ(run.Wire().back(), "SHUTDOWN");
}

}  // namespace
