// The real-port library: what its WinIo32.sys allows, and what it does without the
// privilege. Port transfers themselves are checked in the q35 guest
// (tests/qemu), since a test machine's own ports are nothing to poke.
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "drivers/ports/grant.h"

namespace {

using ports::PortRange;
using ports::PortSet;

const PortRange kConfigPair{0xCF8, 0xD00};

TEST(PortsGrant, SetMergesAndIntersects) {
  PortSet set{{0x500, 0x510}, {0x480, 0x4A0}};
  set.Add({0x4A0, 0x4B0});  // touching: one range
  set.Add({0x490, 0x498});  // inside: nothing changes
  EXPECT_EQ(set.Ranges(), (std::vector<PortRange>{{0x480, 0x4B0}, {0x500, 0x510}}));
  set.Add({0x4A8, 0x508});  // bridges the gap
  EXPECT_EQ(set.Ranges(), (std::vector<PortRange>{{0x480, 0x510}}));
  set.Add({0x600, 0x600});  // empty
  EXPECT_EQ(set.Ranges().size(), 1u);

  const PortSet a{kConfigPair, {0x480, 0x540}};
  const PortSet b{{0xCFC, 0xD00}, {0x4C0, 0x600}};
  EXPECT_EQ(a.Intersect(b), (PortSet{{0xCFC, 0xD00}, {0x4C0, 0x540}}));
  EXPECT_TRUE(a.Intersect(PortSet{}).Empty());
}

TEST(PortsGrant, FileNarrowsNeverWidens) {
  const PortSet grant{kConfigPair, {0x480, 0x500}};
  struct Case {
    const char* file;
    PortSet want;
  };
  const Case cases[] = {
      {"", grant},                                               // no file: the default
      {"[ports]\n; nothing said\n", grant},                      // no key: the default
      {"[other]\nallow=0xCF8\n", grant},                         // another section
      {"[PORTS]\nAllow = 0xCF8-0xCFF\n", PortSet{kConfigPair}},  // any case; last included
      {"[ports]\nallow=0xCF8-0xCFF, 0x4B8-0x4BB\n", PortSet{kConfigPair, {0x4B8, 0x4BC}}},
      {"[ports]\nallow=0-0xFFFF\n", grant},                  // more than the default: no more
      {"[ports]\nallow=3320-3327\n", PortSet{kConfigPair}},  // decimal
      {"[ports]\nallow=0xCF8-0xCFF,junk,0x4FF-0x480\n", PortSet{kConfigPair}},  // bad items
      {"[ports]\nallow=\n", PortSet{}},  // an empty list allows nothing
      {"[ports]\nallow=0xCF8-0xCFF,0x480-0x4FF\nallow=0x480-0x4FF\n", PortSet{{0x480, 0x500}}},
      {"[ports]\r\nallow=0xCF8-0xCFF ; the pair only\r\n", PortSet{kConfigPair}},
      {"[ports]\nallow=0xCF8-0xCFF;x\n", PortSet{}},  // a comment needs a blank before it
      {"[ports]\nallow=0x10000\n", PortSet{}},        // outside port space
  };
  for (const Case& c : cases) {
    const ports::GrantFile file = ports::ParseGrantFile(c.file);
    EXPECT_EQ(file.allow ? grant.Intersect(*file.allow) : grant, c.want) << c.file;
  }
}

#ifdef PORTS_LIBRARY
// The real service, started by a user who is not root (nobody, when the test runs as
// root): its setup needs root, so it ends before it serves, and none of this machine's
// ports is touched. The library is loaded and the service's file opened first, so the
// checkout may lie where nobody cannot enter, and then has nothing to reach.
TEST(PortsLibrary, WithoutRootTheServiceDoesNotStartAndNothingIsReached) {
  char dir[] = "/tmp/tillkick-portd-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  ASSERT_EQ(chmod(dir, 0777), 0);
  const std::string socket = std::string(dir) + "/portd.sock";
  const std::string err = std::string(dir) + "/service.err";
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    void* lib = dlopen(PORTS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) _exit(11);
    const int program = open(PORTD_SERVICE, O_RDONLY | O_CLOEXEC);
    if (program < 0) _exit(11);
    if (geteuid() == 0 &&
        (setgroups(0, nullptr) != 0 || setgid(65534) != 0 || setuid(65534) != 0)) {
      _exit(10);
    }
    const pid_t service = fork();
    if (service == 0) {
      const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(fd, STDERR_FILENO);
      char* const args[] = {const_cast<char*>("tillkick-portd"),
                            const_cast<char*>("--listen"),
                            const_cast<char*>(socket.c_str()),
                            const_cast<char*>("--state"),
                            dir,
                            nullptr};
      char* const no_env[] = {nullptr};
      fexecve(program, args, no_env);
      _exit(127);
    }
    int status = 0;
    if (waitpid(service, &status, 0) != service || !WIFEXITED(status) || WEXITSTATUS(status) != 1) {
      _exit(16);
    }
    setenv("TILLKICK_PORTD_SOCKET", socket.c_str(), 1);
    auto init = reinterpret_cast<bool (*)()>(dlsym(lib, "InitializeWinIo"));
    auto get = reinterpret_cast<bool (*)(uint16_t, uint32_t*, uint8_t)>(dlsym(lib, "GetPortVal"));
    auto set = reinterpret_cast<bool (*)(uint16_t, uint32_t, uint8_t)>(dlsym(lib, "SetPortVal"));
    if (!init || !get || !set) _exit(12);
    if (init()) _exit(13);
    uint32_t value = 0xDEADBEEF;
    if (get(0xCFC, &value, 4) || value != 0xDEADBEEF) _exit(14);
    if (set(0xCF8, 0x8000F800, 4)) _exit(15);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  std::ifstream in(err);
  std::stringstream said;
  said << in.rdbuf();
  EXPECT_EQ(WEXITSTATUS(status), 0) << "10 setuid, 11 dlopen, 12 names, 13 init succeeded, "
                                       "14 read not refused, 15 write not refused, 16 the "
                                       "service did not end with 1\n"
                                    << said.str();
  // Whichever step stopped it (no bridge here, or sysfs's 64 bytes), it said which.
  EXPECT_NE(said.str().find("tillkick-portd: "), std::string::npos) << said.str();
  EXPECT_EQ(said.str().find("serving"), std::string::npos) << said.str();
  std::filesystem::remove_all(dir);
}

TEST(PortsLibrary, UnusedNamesReportFailure) {
  void* lib = dlopen(PORTS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  auto map = reinterpret_cast<void* (*)(void*, uint32_t, void**)>(dlsym(lib, "MapPhysToLin"));
  auto unmap = reinterpret_cast<bool (*)(void*, void*)>(dlsym(lib, "UnmapPhysicalMemory"));
  auto get_phys = reinterpret_cast<bool (*)(void*, uint32_t*)>(dlsym(lib, "GetPhysLong"));
  auto set_phys = reinterpret_cast<bool (*)(void*, uint32_t)>(dlsym(lib, "SetPhysLong"));
  auto install = reinterpret_cast<bool (*)(const char*, bool)>(dlsym(lib, "InstallWinIoDriver"));
  auto remove = reinterpret_cast<bool (*)()>(dlsym(lib, "RemoveWinIoDriver"));
  ASSERT_TRUE(map && unmap && get_phys && set_phys && install && remove);
  void* handle = nullptr;
  uint32_t value = 0;
  EXPECT_EQ(map(nullptr, 4096, &handle), nullptr);
  EXPECT_FALSE(unmap(nullptr, nullptr));
  EXPECT_FALSE(get_phys(nullptr, &value));
  EXPECT_FALSE(set_phys(nullptr, 0));
  EXPECT_FALSE(install(nullptr, false));
  EXPECT_FALSE(remove());
  dlclose(lib);
}
#endif

}  // namespace
