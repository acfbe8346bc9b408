// The main window's layout as the framework's rules place it, on the headless backend's
// fixed-advance font.
#include <gtest/gtest.h>

#include "tests/support/harness.h"

namespace {

TEST(MainWindow, HeadlessGeometryFollowsTheWindowsRules) {
  testing_support::RunInWindow({}, [](testing_support::ProgramRun& run) {
    run.backend.Advance(200);  // one poll tick
    TForm1& f = run.Form();
    ASSERT_EQ(f.DrawStatus->Caption, "Draw Close");
    // Arial Black at 19 px: ten characters of 10 px.
    EXPECT_EQ(f.DrawStatus->Width, 100);
    EXPECT_EQ(f.DrawStatus->Height, 19);
    EXPECT_EQ(f.MainMsg->Left, 0);
    EXPECT_EQ(f.MainMsg->Width, 363);
    EXPECT_EQ(f.MainMsg->Top, 114 - 13);
  });
}

}  // namespace
