// The guard around calls into foreign code. Faults from a real library are in dlopen_test.
#include <gtest/gtest.h>

#include <stdexcept>

#ifdef _WIN32
#include <windows.h>
#endif

#include "os/guard.h"

namespace {

TEST(RunGuarded, RunsTheBodyAndReportsSuccess) {
  int runs = 0;
  auto body = [&] { ++runs; };
  EXPECT_TRUE(os::RunGuarded(body));
  EXPECT_EQ(runs, 1);
}

// A C++ exception passes through RunGuarded to the caller, and the second call shows that the
// throw left nothing behind that would fail the next guarded body.
TEST(RunGuarded, LeavesThisProgramsOwnExceptionsToTheCaller) {
  auto body = [] { throw std::runtime_error("own"); };
  EXPECT_THROW(os::RunGuarded(body), std::runtime_error);
  int runs = 0;
  auto after = [&] { ++runs; };
  EXPECT_TRUE(os::RunGuarded(after)) << "the guard is whole again after an exception";
  EXPECT_EQ(runs, 1);
}

#ifdef _WIN32
TEST(RunGuarded, TakesErrorClassExceptionsAndAbandonsTheRest) {
  // Each code must make RunGuarded return false without resuming the body, so after_raise stays
  // false only if control never comes back from RaiseException.
  for (DWORD code : {DWORD{0xE0000001}, DWORD{0xC0000005}, DWORD{0x80000001}}) {
    bool after_raise = false;
    auto body = [&] {
      RaiseException(code, 0, 0, nullptr);
      after_raise = true;
    };
    EXPECT_FALSE(os::RunGuarded(body)) << std::hex << code;
    EXPECT_FALSE(after_raise) << std::hex << code;
  }
  int runs = 0;
  auto after = [&] { ++runs; };
  EXPECT_TRUE(os::RunGuarded(after));
  EXPECT_EQ(runs, 1);
}

// The inner guard must take its own raise so that the outer body goes on to its second raise,
// which only the outer guard then takes.
TEST(RunGuarded, NestedGuardsEachTakeTheirOwnFault) {
  bool inner = true;
  auto outer_body = [&] {
    auto inner_body = [] { RaiseException(0xE0000002, 0, 0, nullptr); };
    inner = os::RunGuarded(inner_body);
    RaiseException(0xE0000003, 0, 0, nullptr);
  };
  EXPECT_FALSE(os::RunGuarded(outer_body));
  EXPECT_FALSE(inner);
}
#endif

}  // namespace
