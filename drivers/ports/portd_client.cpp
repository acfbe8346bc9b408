// The real-port library: the program's side. It holds no privilege and makes no port
// transfer itself. InitializeWinIo connects to the port service (tillkick-portd, a system
// service of its own user); each port call is one request and one answer; ShutdownWinIo
// hangs up, and the service lowers whatever the program left high. What the program may
// reach is the service's to decide, narrowed by this library's WinIo32.sys.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/un.h>
#include <time.h>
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
#include <type_traits>

#include "drivers/portd/portd_protocol.h"
#include "drivers/ports/grant.h"
#include "hw/winio.h"

#define PORTS_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Read in the directory the program runs in, as the program's own existence test does.
constexpr const char* kGrantFile = "WinIo32.sys";
constexpr int kAnswerSeconds = 5;
// A full listen queue makes a non-blocking connect fail at once; it is tried again until
// the same bound.
constexpr int kConnectRetryMs = 10;

std::mutex state_mutex;
int channel = -1;  // -1 while not initialised
pid_t owner_thread = 0;

int64_t NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000 + ts.tv_nsec / 1000000;
}

// The calling thread's id, asked of the kernel once per thread and again after a fork:
// a system call on every transfer costs about as much as the exchange itself.
unsigned fork_generation = 0;
pid_t ThisThread() {
  static const bool watched = ::pthread_atfork(nullptr, nullptr, [] { ++fork_generation; }) == 0;
  thread_local pid_t tid = 0;
  thread_local unsigned generation = 0;
  if (!watched || tid == 0 || generation != fork_generation) {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    generation = fork_generation;
  }
  return tid;
}

void Complain(const std::string& text) {
  std::fprintf(stderr, "%s: %s\n", portd::kServiceName, text.c_str());
}

// Where the service's own reason is to be read.
std::string SeeStatus() {
  return std::string(" (see systemctl status ") + portd::kSocketUnit + ")";
}

// TILLKICK_PORTD_SOCKET names another socket, except in a privileged program.
std::string SocketPath() {
  if (const char* path = secure_getenv("TILLKICK_PORTD_SOCKET"); path && *path) return path;
  return portd::kSocketPath;
}

std::string UserName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw && pw->pw_name ? pw->pw_name : std::to_string(uid);
}

void Hangup() {
  if (channel >= 0) ::close(channel);  // the service sees the end and lowers what is held
  channel = -1;
  owner_thread = 0;
}

bool Exchange(const portd::Request& request, portd::Reply* reply) {
  if (::send(channel, &request, sizeof request, MSG_NOSIGNAL) != sizeof request) return false;
  ssize_t n;
  while ((n = ::recv(channel, reply, sizeof *reply, 0)) < 0 && errno == EINTR) {
  }
  return n == sizeof *reply && reply->op == request.op && reply->port == request.port;
}

// The service speaks first: served, or busy with another program.
bool Connect() {
  const std::string path = SocketPath();
  const std::string why = SeeStatus();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    Complain(path + ": too long a path");
    return false;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return false;
  // Never longer than the answer's bound, whatever state the service is in.
  const int64_t deadline = NowMs() + kAnswerSeconds * 1000;
  int err = 0;
  while (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = errno;
    if (err == EINTR) continue;
    if (err == EINPROGRESS) {
      pollfd pfd{fd, POLLOUT, 0};
      const int64_t left = deadline - NowMs();
      socklen_t len = sizeof err;
      if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(left)) != 1) {
        err = ETIMEDOUT;
      } else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
      break;
    }
    if (err != EAGAIN || NowMs() >= deadline) {
      if (err == EAGAIN) err = ETIMEDOUT;
      break;
    }
    ::usleep(kConnectRetryMs * 1000);
    err = 0;
  }
  if (err != 0) {
    ::close(fd);
    if (err == ETIMEDOUT) {
      Complain("the port service did not take the connection in " + std::to_string(kAnswerSeconds) +
               " s" + why);
    } else if (err == EACCES) {
      Complain("permission denied (is " + UserName(getuid()) + " in the group " +
               portd::kGroupName + "?)");
    } else if (err == ENOENT || err == ECONNREFUSED) {
      Complain("the port service is not there at " + path + why);
    } else {
      Complain(path + ": " + std::strerror(err) + why);
    }
    return false;
  }
  // Blocking from here on, each answer within the bound: the service never waits on
  // anything, so one that does not answer is stopped or gone.
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const timeval patience{kAnswerSeconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  unsigned char first[sizeof(portd::Busy) + 1];
  ssize_t n;
  while ((n = ::recv(fd, first, sizeof first, 0)) < 0 && errno == EINTR) {
  }
  portd::Reply hello{};
  portd::Busy busy{};
  if (n == sizeof hello) std::memcpy(&hello, first, sizeof hello);
  if (n == sizeof busy) std::memcpy(&busy, first, sizeof busy);
  if (n == sizeof busy && busy.op == portd::kBusy) {
    Complain("the ports are in use by another program (pid " + std::to_string(busy.pid) +
             ", user " + UserName(busy.uid) + ")");
  } else if (n == sizeof hello && hello.ok == 1 && hello.op == portd::kHello &&
             hello.value != portd::kProtocolVersion) {
    Complain("the port service speaks protocol " + std::to_string(hello.value) + ", this library " +
             std::to_string(portd::kProtocolVersion) +
             ": install the library and the service of one package" + why);
  } else if (n == sizeof hello && hello.ok == 1 && hello.op == portd::kHello) {
    channel = fd;
    return true;
  } else if (n < 0 && errno == EAGAIN) {
    Complain("the port service did not answer in " + std::to_string(kAnswerSeconds) + " s" + why);
  } else {
    Complain("the port service hung up" + why);
  }
  ::close(fd);
  return false;
}

ports::GrantFile ReadGrantFile() {
  std::ostringstream text;
  if (std::ifstream file(kGrantFile); file) text << file.rdbuf();
  return ports::ParseGrantFile(text.str());
}

bool Init() {
  Hangup();
  const ports::GrantFile file = ReadGrantFile();
  if (file.allow && file.allow->Ranges().size() > portd::kMaxAllowRanges) {
    Complain(std::string(kGrantFile) + " allows more than " +
             std::to_string(portd::kMaxAllowRanges) + " ranges");
    return false;
  }
  if (!Connect()) return false;
  portd::Reply reply{};
  bool ok = true;
  if (file.allow) {
    for (const ports::PortRange& r : file.allow->Ranges()) {
      const portd::Request allow{portd::kAllow, 0, static_cast<uint16_t>(r.first), r.end - 1};
      ok = ok && Exchange(allow, &reply) && reply.ok;
    }
  }
  const portd::Request start{portd::kStart, 0, portd::kProtocolVersion, file.allow ? 1u : 0u};
  ok = ok && Exchange(start, &reply) && reply.ok;
  if (!ok) {
    Complain("the port service refused the start" + SeeStatus());
    Hangup();
    return false;
  }
  owner_thread = ThisThread();
  return true;
}

// Sizes other than 1, 2 and 4, calls from another thread and calls while not
// initialised are refused here; the service refuses whatever else it does not allow.
bool Transfer(uint8_t op, uint16_t port, uint32_t value, uint8_t size, uint32_t* read) {
  if (channel < 0 || owner_thread != ThisThread()) return false;
  if (size != 1 && size != 2 && size != 4) return false;
  if (size < 4) value &= (1u << (8 * size)) - 1;
  portd::Reply reply{};
  if (!Exchange({op, size, port, value}, &reply)) {
    Complain(errno == EAGAIN
                 ? "the port service did not answer in " + std::to_string(kAnswerSeconds) + " s"
                 : std::string("the port service went away"));
    Hangup();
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
  Hangup();
}

PORTS_EXPORT bool GetPortVal(uint16_t port, uint32_t* value, uint8_t size) {
  std::lock_guard lock(state_mutex);
  return value && Transfer(portd::kRead, port, 0, size, value);
}

PORTS_EXPORT bool SetPortVal(uint16_t port, uint32_t value, uint8_t size) {
  std::lock_guard lock(state_mutex);
  return Transfer(portd::kWrite, port, value, size, nullptr);
}

// The program calls these four through its own types; a mismatch is a build error here.
static_assert(std::is_same_v<decltype(&InitializeWinIo), InitializeWinIoFn> &&
              std::is_same_v<decltype(&ShutdownWinIo), ShutdownWinIoFn> &&
              std::is_same_v<decltype(&GetPortVal), GetPortValFn> &&
              std::is_same_v<decltype(&SetPortVal), SetPortValFn>);

// Physical memory and driver installation are not offered.
PORTS_EXPORT void* MapPhysToLin(void*, uint32_t, void**) { return nullptr; }
PORTS_EXPORT bool UnmapPhysicalMemory(void*, void*) { return false; }
PORTS_EXPORT bool GetPhysLong(void*, uint32_t*) { return false; }
PORTS_EXPORT bool SetPhysLong(void*, uint32_t) { return false; }
PORTS_EXPORT bool InstallWinIoDriver(const char*, bool) { return false; }
PORTS_EXPORT bool RemoveWinIoDriver(void) { return false; }
