// GoogleTest's own hook for a platform's settings, found before the one it ships.
// The i686 Windows build's thread model (win32, so that the programs load on Windows XP)
// has no std::mutex, which GoogleTest's Notification takes; this one needs none. Only
// GoogleTest's own thread helpers wait on it; our tests start no threads.
#pragma once

#include <atomic>

#if defined(_WIN32) && !defined(_GLIBCXX_HAS_GTHREADS)
#define GTEST_HAS_NOTIFICATION_ 1
namespace testing::internal {

class Notification {
 public:
  Notification() = default;
  Notification(const Notification&) = delete;
  Notification& operator=(const Notification&) = delete;
  void Notify() { notified_.store(true); }
  void WaitForNotification() {
    while (!notified_.load()) __builtin_ia32_pause();
  }

 private:
  std::atomic<bool> notified_{false};
};

}  // namespace testing::internal
#endif
