// The platform's own services (POSIX or Windows, whichever this build carries) on the real
// file system.
#include "os/services.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

// The created WinIo32.dll directory shows that a directory does not count as a file. A relative or
// absolute name of a regular file does count.
TEST(OsServices, FileExistsCountsFilesOnly) {
  testing_support::ScratchDir dir;
  dir.Write("WinIo32.sys", "");
  fs::create_directory("WinIo32.dll");
  os::Services& s = os::Current();
  EXPECT_TRUE(s.FileExists("WinIo32.sys"));
  EXPECT_FALSE(s.FileExists("WinIo32.dll"));  // a directory of that name
  EXPECT_FALSE(s.FileExists("CONFIG.INI"));
  EXPECT_TRUE(s.FileExists((dir.Path() / "WinIo32.sys").string()));
}

// A second DeleteFile on the same name returns false, so a caller can tell a removed file from one
// that was never there.
TEST(OsServices, DeleteFileRemovesAFileAndReportsAMissingOne) {
  testing_support::ScratchDir dir;
  dir.Write("TillKick.RST", "[Response]\r\n");
  os::Services& s = os::Current();
  EXPECT_TRUE(s.DeleteFile("TillKick.RST"));
  EXPECT_FALSE(fs::exists("TillKick.RST"));
  EXPECT_FALSE(s.DeleteFile("TillKick.RST"));
}

TEST(OsServices, CurrentDirectoryAndDelimiterJoinToAFileThere) {
  testing_support::ScratchDir dir;
  dir.Write("CONFIG.INI", "[CONFIG]\r\n");
  os::Services& s = os::Current();
  // Comparing as fs::path matches by path elements rather than by exact string. The last check
  // proves that the joined name reaches CONFIG.INI.
  EXPECT_EQ(fs::path(s.GetCurrentDir()), fs::current_path());
  EXPECT_EQ(s.PathDelimiter(), static_cast<char>(fs::path::preferred_separator));
  EXPECT_TRUE(s.FileExists(s.GetCurrentDir() + s.PathDelimiter() + "CONFIG.INI"));
}

TEST(OsServices, ProgramPathNamesThisProgram) {
  const fs::path program = os::Current().ProgramPath();
  EXPECT_TRUE(program.is_absolute()) << program;
  // stem drops any extension, so this holds whether or not the platform gives the test program
  // one.
  EXPECT_EQ(program.stem(), "tillkick_os_tests");
  EXPECT_TRUE(fs::is_regular_file(program)) << program;
}

// A missing file, a file that is no library and a null handle must each give a null or false
// result rather than a fault.
TEST(OsServices, LoaderFailsSoftly) {
  testing_support::ScratchDir dir;
  os::Services& s = os::Current();
  EXPECT_EQ(s.LoadLibraryA("NoSuchLibrary.dll"), nullptr);
  dir.Write("NotALibrary.dll", "not a library");
  EXPECT_EQ(s.LoadLibraryA("NotALibrary.dll"), nullptr);
  EXPECT_EQ(s.GetProcAddress(nullptr, "InitializeWinIo"), nullptr);
  EXPECT_FALSE(s.FreeLibrary(nullptr));
}

}  // namespace
