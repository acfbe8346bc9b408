// The POSIX side of the process: sleeps and signals around a pulse, and a working
// directory deeper than a path may be long.
#include "os/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>

#include "hw/winio.h"
#include "os/posix.h"
#include "os/services.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

volatile sig_atomic_t g_caught = 0;
void Count(int) { g_caught = g_caught + 1; }

// Catches `sig` with a counter while it lives, without restarting interrupted calls.
class Counting {
 public:
  explicit Counting(int sig) : sig_(sig) {
    g_caught = 0;
    struct sigaction action {};
    action.sa_handler = Count;
    sigemptyset(&action.sa_mask);
    sigaction(sig, &action, &before_);
  }
  ~Counting() { sigaction(sig_, &before_, nullptr); }

 private:
  int sig_;
  struct sigaction before_ {};
};

TEST(Sleep, LastsItsWholeTimeThoughSignalsAreHandledMeanwhile) {
  const Counting alarms(SIGALRM);
  itimerval every_20ms{{0, 20000}, {0, 20000}};
  setitimer(ITIMER_REAL, &every_20ms, nullptr);
  const auto start = std::chrono::steady_clock::now();
  os::Current().Sleep(150);
  const auto slept = std::chrono::steady_clock::now() - start;
  itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  EXPECT_GE(g_caught, 2);
  EXPECT_GE(slept, std::chrono::milliseconds(150));
}

TEST(SignalHold, DeliversWhatEndsOrStopsTheProcessOnlyWhenItEnds) {
  for (int sig :
       {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGTSTP, SIGTTIN, SIGTTOU}) {
    SCOPED_TRACE(strsignal(sig));
    const Counting counting(sig);
    {
      const os::SignalHold hold;
      kill(getpid(), sig);
      EXPECT_EQ(g_caught, 0);
    }
    EXPECT_EQ(g_caught, 1);
  }
}

TEST(SignalHold, LeavesTheMaskAsItFoundIt) {
  sigset_t usr2, before, after;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &before);
  { const os::SignalHold hold; }
  pthread_sigmask(SIG_SETMASK, &before, &after);
  EXPECT_TRUE(sigismember(&after, SIGUSR2)) << "blocked before, so still blocked after";
  EXPECT_FALSE(sigismember(&after, SIGTERM));
}

// 25 levels of 200 characters: more than PATH_MAX. The directory's name is still reported,
// and the library in it still loads.
TEST(PosixServices, WorkInADirectoryDeeperThanAPathMayBeLong) {
  testing_support::ScratchDir scratch;
  std::string expected = fs::current_path().string();
  const std::string level(200, 'd');
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(mkdir(level.c_str(), 0700), 0);
    ASSERT_EQ(chdir(level.c_str()), 0);
    expected += "/" + level;
  }
  ASSERT_GT(expected.size(), 5000u);
  fs::copy_file(SIMBOARD_LIBRARY, kPortLibraryFile);
  const auto services = os::MakePosixServices([] { return false; });
  EXPECT_EQ(services->GetCurrentDir(), expected);
  os::LibraryHandle lib = services->LoadLibraryA(kPortLibraryFile);
  EXPECT_NE(lib, nullptr);
  if (lib) services->FreeLibrary(lib);
  // Removed level by level: a name this long is too long for the calls that remove a tree.
  unlink(kPortLibraryFile);
  for (int i = 0; i < 25; ++i) {
    ASSERT_EQ(chdir(".."), 0);
    ASSERT_EQ(rmdir(level.c_str()), 0);
  }
}

}  // namespace
