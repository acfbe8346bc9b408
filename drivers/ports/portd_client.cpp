// The real-port library: the program's side. It holds no privilege and makes no port
// transfer itself. InitializeWinIo starts the port helper (tillkick-portd) with one end
// of a socketpair as its only channel; each port call is one request and one answer;
// ShutdownWinIo ends the helper. What the program may reach is the helper's to decide,
// narrowed by this library's WinIo32.sys.
#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "drivers/ports/grant.h"
#include "drivers/ports/portd_protocol.h"

#define PORTS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Read in the directory the program runs in, as the program's own existence test does.
constexpr const char* kGrantFile = "WinIo32.sys";

std::mutex state_mutex;
int channel = -1;  // -1 while not initialised
pid_t helper = 0;
pid_t owner_thread = 0;

pid_t ThisThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void Complain(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", portd::kHelperName, text.c_str());
}

// Where the package puts the helper, seen from where it puts this library (which a
// program folder may link to); else the package's own path. TILLKICK_PORTD names another,
// except in a privileged program.
std::string HelperPath() {
  if (const char* path = secure_getenv("TILLKICK_PORTD"); path && *path) return path;
  Dl_info info{};
  char real[PATH_MAX];
  if (dladdr(reinterpret_cast<void*>(&HelperPath), &info) && info.dli_fname &&
      realpath(info.dli_fname, real)) {
    std::string dir(real);
    dir.erase(dir.rfind('/') + 1);
    const std::string beside = dir + TILLKICK_PORTD_FROM_LIBRARY;
    struct stat st {};
    if (::stat(beside.c_str(), &st) == 0) return beside;
  }
  return TILLKICK_PORTD_INSTALLED;
}

std::string UserName() {
  const passwd* pw = getpwuid(getuid());
  return pw && pw->pw_name ? pw->pw_name : std::to_string(getuid());
}

void EndHelper() {
  if (channel >= 0) ::close(channel);  // the helper sees the end and lowers what is held
  channel = -1;
  if (helper > 0) {
    while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  helper = 0;
  owner_thread = 0;
}

bool Exchange(const portd::Request& request, portd::Reply* reply) {
  if (::send(channel, &request, sizeof request, MSG_NOSIGNAL) != sizeof request) return false;
  ssize_t n;
  while ((n = ::recv(channel, reply, sizeof *reply, 0)) < 0 && errno == EINTR) {
  }
  return n == sizeof *reply && reply->op == request.op && reply->port == request.port;
}

bool Spawn() {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return false;
  // The helper's end becomes its fd 3; dup2 onto itself would keep close-on-exec.
  if (ends[1] == portd::kChannelFd) {
    const int moved = ::fcntl(ends[1], F_DUPFD_CLOEXEC, portd::kChannelFd + 1);
    ::close(ends[1]);
    ends[1] = moved;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, ends[1], portd::kChannelFd);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);

  const std::string path = HelperPath();
  char name[] = "tillkick-portd";
  char* argv[] = {name, nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  const int rc = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, envp);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(ends[1]);
  if (rc != 0) {
    ::close(ends[0]);
    if (rc == EACCES) {
      Complain("permission denied (is " + UserName() + " in the group " + portd::kGroupName + "?)");
    } else if (rc == ENOENT) {
      Complain("not found at " + path + " (is the package installed?)");
    } else {
      Complain(path + ": " + std::strerror(rc));
    }
    return false;
  }
  channel = ends[0];
  helper = pid;
  return true;
}

ports::GrantFile ReadGrantFile() {
  std::ostringstream text;
  if (std::ifstream file(kGrantFile); file) text << file.rdbuf();
  return ports::ParseGrantFile(text.str());
}

bool Init() {
  EndHelper();
  const ports::GrantFile file = ReadGrantFile();
  if (file.allow && file.allow->Ranges().size() > portd::kMaxAllowRanges) {
    Complain(std::string(kGrantFile) + " allows more than " +
             std::to_string(portd::kMaxAllowRanges) + " ranges");
    return false;
  }
  if (!Spawn()) return false;
  portd::Reply reply{};
  bool ok = true;
  if (file.allow) {
    for (const ports::PortRange& r : file.allow->Ranges()) {
      const portd::Request allow{portd::kAllow, 0, static_cast<uint16_t>(r.first), r.end - 1};
      ok = ok && Exchange(allow, &reply) && reply.ok;
    }
  }
  // Answered once the helper holds the ports; it says on standard error why not.
  const portd::Request start{portd::kStart, 0, 0, file.allow ? 1u : 0u};
  ok = ok && Exchange(start, &reply) && reply.ok;
  if (!ok) {
    EndHelper();
    return false;
  }
  owner_thread = ThisThread();
  return true;
}

// Sizes other than 1, 2 and 4, calls from another thread and calls while not
// initialised are refused here; the helper refuses whatever else it does not allow.
bool Transfer(uint8_t op, uint16_t port, uint32_t value, uint8_t size, uint32_t* read) {
  if (channel < 0 || owner_thread != ThisThread()) return false;
  if (size != 1 && size != 2 && size != 4) return false;
  if (size < 4) value &= (1u << (8 * size)) - 1;
  portd::Reply reply{};
  if (!Exchange({op, size, port, value}, &reply)) {
    Complain("the helper went away");
    EndHelper();
    return false;
  }
  if (!reply.ok) return false;
  if (read) *read = reply.value;
  return true;
}

}  // namespace

// The library's operations, under the names the program binds.

PORTS_EXPORT bool InitializeWinIo(void) {
  std::lock_guard lock(state_mutex);
  return Init();
}

PORTS_EXPORT void ShutdownWinIo(void) {
  std::lock_guard lock(state_mutex);
  EndHelper();
}

PORTS_EXPORT bool GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
  std::lock_guard lock(state_mutex);
  return value && Transfer(portd::kRead, port, 0, size, value);
}

PORTS_EXPORT bool SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
  std::lock_guard lock(state_mutex);
  return Transfer(portd::kWrite, port, value, size, nullptr);
}

// Physical memory and driver installation are not offered.
PORTS_EXPORT void* MapPhysToLin(void*, uint32_t, void**) { return nullptr; }
PORTS_EXPORT bool UnmapPhysicalMemory(void*, void*) { return false; }
PORTS_EXPORT bool GetPhysLong(void*, uint32_t*) { return false; }
PORTS_EXPORT bool SetPhysLong(void*, uint32_t) { return false; }
PORTS_EXPORT bool InstallWinIoDriver(const char*, bool) { return false; }
PORTS_EXPORT bool RemoveWinIoDriver(void) { return false; }
