// The program on the built simulated board through the real loader: library and board
// file in the current directory, the program's folder elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "hw/port_driver.h"
#include "tests/support/harness.h"

namespace {

TEST(RealLibrary, StartsPollsAndReleasesThroughTheLoader) {
  testing_support::ScratchDir dir;
  std::filesystem::copy_file(SIMBOARD_LIBRARY, dir.Path() / kPortLibraryFile);
  dir.Write(kPortDriverFile, "[board]\nlog=wire.log\n");
  ASSERT_FALSE(std::filesystem::exists(
      std::filesystem::path(os::Current().ProgramPath()).parent_path() / kPortLibraryFile));

  vcl::HeadlessBackend backend;
  PortDriver = {};
  DriverReady = false;
  {
    vcl::TApplication app(backend, os::Current().ProgramPath());
    vcl::Application = &app;
    backend.script.push_back([&] {
      backend.Advance(400);  // two poll ticks
      EXPECT_EQ(Form1->DrawStatus->Caption, "Draw Close");
      Form1->Close();
    });
    EXPECT_EQ(ProgramMain(profiles::KR40()), 0);
    EXPECT_TRUE(backend.Boxes().empty());
    EXPECT_FALSE(backend.ran_out_of_script);
  }
  vcl::Application = nullptr;
  Form1 = nullptr;

  std::vector<std::string> kinds;
  std::istringstream log(dir.Read("wire.log"));
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string time, kind;
    fields >> time >> kind;
    kinds.push_back(kind);
  }
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "INIT");
  EXPECT_EQ(kinds.back(), "SHUTDOWN");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "SHUTDOWN"), 1);
  // Init, three configuration reads as write+read, six pin tests, two ticks, shutdown.
  EXPECT_EQ(kinds.size(), 1u + 6u + 6u + 2u + 1u);
}

}  // namespace
