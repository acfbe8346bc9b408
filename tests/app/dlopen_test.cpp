// The program on the built simulated board through the real loader: library and board
// file in the current directory, the program's folder elsewhere.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "hw/port_driver.h"
#include "tests/support/harness.h"
#include "tests/support/loaded_library.h"

namespace {

bool LibraryStillLoaded() { return testing_support::LoadedLibrary(kPortLibraryFile) != nullptr; }

// The kinds of the transfer log's lines ("INIT", "OUT", "SHUTDOWN", ...).
std::vector<std::string> LogKinds(const std::string& log_text) {
  std::vector<std::string> kinds;
  std::istringstream log(log_text);
  for (std::string line; std::getline(log, line);) {
    std::istringstream fields(line);
    std::string time, kind;
    fields >> time >> kind;
    kinds.push_back(kind);
  }
  return kinds;
}

// Runs KR40 on the built library with this board file until one poll tick has shown the
// drawer, then closes the window. Returns the boxes shown.
std::vector<std::string> RunToClose(const testing_support::ScratchDir& dir,
                                    const std::string& board_file, int& exit_code) {
  std::filesystem::copy_file(SIMBOARD_LIBRARY, dir.Path() / kPortLibraryFile);
  dir.Write(kPortDriverFile, board_file);
  vcl::HeadlessBackend backend;
  std::vector<std::string> boxes;
  {
    vcl::TApplication app(backend, os::Current().ProgramPath());
    vcl::Application = &app;
    backend.script.push_back([&] {
      backend.Advance(200);
      EXPECT_EQ(Form1->DrawStatus->Caption, "Draw Close");
      Form1->Close();
    });
    exit_code = ProgramMain(profiles::KR40());
    // The caption is the test program's title here.
    for (const auto& box : backend.Boxes()) {
      boxes.push_back((box.request.kind == vcl::BoxKind::PlainMessage ? "Plain|" : "Other|") +
                      box.request.text);
    }
    EXPECT_FALSE(backend.ran_out_of_script);
  }
  vcl::Application = nullptr;
  Form1 = nullptr;
  return boxes;
}

TEST(RealLibrary, StartsPollsAndReleasesThroughTheLoader) {
  testing_support::ScratchDir dir;
  std::filesystem::copy_file(SIMBOARD_LIBRARY, dir.Path() / kPortLibraryFile);
  dir.Write(kPortDriverFile, "[board]\nlog=wire.log\n");
  ASSERT_FALSE(std::filesystem::exists(
      std::filesystem::path(os::Current().ProgramPath()).parent_path() / kPortLibraryFile));

  vcl::HeadlessBackend backend;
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

  const std::vector<std::string> kinds = LogKinds(dir.Read("wire.log"));
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds.front(), "INIT");
  EXPECT_EQ(kinds.back(), "SHUTDOWN");
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "SHUTDOWN"), 1);
  // Init, three configuration reads as write+read, six pin tests, two ticks, shutdown.
  EXPECT_EQ(kinds.size(), 1u + 6u + 6u + 2u + 1u);
}

// A library that fails in its shutdown: the release shows "Delete false!!", leaves the
// library loaded, and the window still closes with the program's result 0. A board's C
// library raises structured exceptions on Windows; only the C++ one exists everywhere.
struct ReleaseFault {
  const char* name;
  const char* key;
};

class ReleaseFaultTest : public ::testing::TestWithParam<ReleaseFault> {};

TEST_P(ReleaseFaultTest, ShowsTheBoxKeepsTheLibraryAndCloses) {
  testing_support::ScratchDir dir;
  int exit_code = -1;
  const std::vector<std::string> boxes =
      RunToClose(dir, std::string("[board]\nlog=wire.log\n") + GetParam().key + "=1\n", exit_code);
  EXPECT_EQ(exit_code, 0);
  EXPECT_EQ(boxes, std::vector<std::string>{"Plain|Delete false!!"});
  const std::vector<std::string> kinds = LogKinds(dir.Read("wire.log"));
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.back(), "SHUTDOWN");
  EXPECT_TRUE(LibraryStillLoaded()) << "a shutdown that raised skips the unload";
  testing_support::UnloadLeftover(kPortLibraryFile);
}

const ReleaseFault kReleaseFaults[] = {
    {"CppThrow", "shutdown_throws"},
#ifdef _WIN32
    {"AccessViolation", "shutdown_faults"},
    {"RaiseException", "shutdown_raises"},
#endif
};

INSTANTIATE_TEST_SUITE_P(Kinds, ReleaseFaultTest, ::testing::ValuesIn(kReleaseFaults),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReleaseGuard, AHealthyReleaseUnloadsTheLibrary) {
  testing_support::ScratchDir dir;
  int exit_code = -1;
  EXPECT_EQ(RunToClose(dir, "[board]\n", exit_code), std::vector<std::string>{});
  EXPECT_EQ(exit_code, 0);
  EXPECT_FALSE(LibraryStillLoaded());
}

#ifdef _WIN32
// The guard is there only while the release runs: the same fault afterwards ends the
// program, as any fault outside the release does.
void FaultAfterAGuardedRelease() {
  // No crash dialog or debugger from the system: just the exit.
  testing_support::NoCrashDialog();
  int exit_code = -1;
  testing_support::ScratchDir dir;
  RunToClose(dir, "[board]\nshutdown_faults=1\n", exit_code);
  const os::ProcAddress entry =
      os::GetProcAddress(testing_support::LoadedLibrary(kPortLibraryFile), "ShutdownWinIo");
  ShutdownWinIoFn shutdown;
  static_assert(sizeof shutdown == sizeof entry);
  std::memcpy(&shutdown, &entry, sizeof shutdown);
  if (!shutdown) std::_Exit(0);
  shutdown();
  std::_Exit(0);
}

TEST(ReleaseGuard, AFaultOutsideTheReleaseIsNotSwallowed) {
  EXPECT_EXIT(
      FaultAfterAGuardedRelease(), [](int code) { return code != 0; }, "");
}
#endif

}  // namespace
