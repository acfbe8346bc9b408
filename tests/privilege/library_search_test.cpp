// The library search of the POSIX services, run with the privilege test answered both
// ways: a privileged process must not load from the current directory.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "hw/winio.h"
#include "os/posix.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// The file a handle was loaded from, found through one of its entry points.
std::string LoadedFrom(os::Services& services, os::LibraryHandle lib) {
  Dl_info info{};
  void* entry = services.GetProcAddress(lib, "InitializeWinIo");
  return entry && dladdr(entry, &info) && info.dli_fname ? info.dli_fname : "";
}

TEST(LibrarySearch, CurrentDirectoryOnlyWhenNotPrivileged) {
  testing_support::ScratchDir dir;
  fs::copy_file(SIMBOARD_LIBRARY, dir.Path() / kPortLibraryFile);
  const auto privileged = os::MakePosixServices([] { return true; });
  const auto plain = os::MakePosixServices([] { return false; });
  ASSERT_FALSE(fs::exists(fs::path(plain->ProgramPath()).parent_path() / kPortLibraryFile));

  // First, while nothing of that name is loaded: the loader also matches loaded libraries
  // by name.
  EXPECT_EQ(privileged->LoadLibraryA(kPortLibraryFile), nullptr);

  os::LibraryHandle lib = plain->LoadLibraryA(kPortLibraryFile);
  ASSERT_NE(lib, nullptr);
  EXPECT_EQ(fs::canonical(LoadedFrom(*plain, lib)), fs::canonical(dir.Path() / kPortLibraryFile));
  EXPECT_TRUE(plain->FreeLibrary(lib));
}

}  // namespace
