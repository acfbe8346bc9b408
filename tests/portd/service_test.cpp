// The port service itself, built on an in-memory port space, on a socket of the test's and
// as the test's user, with the real-port library as its client: the watchdog against
// SIGKILL, SIGSTOP, a silent client and one that stops reading, restarts and a start
// killed at each step, the units' restart semantics by hand, the sleep hook, one client
// at a time, requests it cannot read, its options and what it trusts. No port of the test
// machine is touched.
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "drivers/portd/mem_port_space.h"
#include "drivers/portd/portd_protocol.h"
#include "drivers/portd/settings.h"
#include "tests/portd/board.h"
#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;
using namespace portd_test;
using portd::Reply;
using portd::Request;

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

std::string ReadFile(const fs::path& name) {
  std::ifstream in(name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A service the test forked itself: killed and reaped when the test leaves early (a failed
// assertion returns), so that no instance outlives its test.
class Reaped {
 public:
  explicit Reaped(pid_t pid) : pid_(pid) {}
  ~Reaped() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Reaped(const Reaped&) = delete;
  Reaped& operator=(const Reaped&) = delete;
  // waitpid's result; once it ended, the process is the caller's no more.
  pid_t Wait(int* status) {
    const pid_t ended = waitpid(pid_, status, 0);
    if (ended == pid_) pid_ = -1;
    return ended;
  }

 private:
  pid_t pid_;
};

class PortSpace {
 public:
  explicit PortSpace(uint32_t vendor = kIch9, uint32_t base_reg = 0x481) {
    const int fd = open("portspace.mem", O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, sizeof(portd::MemSpace)), 0);
    void* p = mmap(nullptr, sizeof(portd::MemSpace), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    close(fd);
    EXPECT_NE(p, MAP_FAILED);
    s = static_cast<portd::MemSpace*>(p);
    s->magic = portd::kMemSpaceMagic;
    // The bridge as sysfs shows it: 256 bytes of configuration space.
    fs::create_directories("sysfs/bus/pci/devices/0000:00:1f.0");
    uint32_t config[64] = {};
    config[0x00 / 4] = vendor;
    config[0x48 / 4] = base_reg;
    config[0x4C / 4] = 0x10;
    std::ofstream("sysfs/bus/pci/devices/0000:00:1f.0/config", std::ios::binary)
        .write(reinterpret_cast<const char*>(config), sizeof config);
  }
  ~PortSpace() { munmap(s, sizeof(portd::MemSpace)); }
  PortSpace(const PortSpace&) = delete;
  PortSpace& operator=(const PortSpace&) = delete;

  uint32_t Word(uint16_t port) const {
    uint32_t v;
    std::memcpy(&v, &s->io[port], 4);
    return v;
  }
  void SetWord(uint16_t port, uint32_t v) { std::memcpy(&s->io[port], &v, 4); }
  std::vector<portd::MemTransfer> Transfers() const {
    const uint32_t n = __atomic_load_n(&s->log_count, __ATOMIC_ACQUIRE);
    return {s->log, s->log + std::min(n, portd::kMemLogCapacity)};
  }
  std::vector<portd::MemTransfer> WritesTo(uint16_t port) const {
    std::vector<portd::MemTransfer> out;
    for (const auto& t : Transfers()) {
      if (t.write && t.port == port) out.push_back(t);
    }
    return out;
  }
  // Waits up to timeout_ms for a write to port that clears bits; its time, or -1.
  int64_t WaitLowered(uint16_t port, uint32_t bits, int64_t after_us, int timeout_ms = 3000) {
    for (int i = 0; i < timeout_ms; ++i) {
      for (const auto& t : WritesTo(port)) {
        if (t.time_us > after_us && (t.value & bits) == 0) return t.time_us;
      }
      usleep(1000);
    }
    return -1;
  }

  portd::MemSpace* s;
};

// Text once file holds it, or after 3 s.
std::string WaitFor(const fs::path& file, const std::string& text) {
  for (int i = 0; i < 300 && ReadFile(file).find(text) == std::string::npos; ++i) usleep(10000);
  return ReadFile(file);
}

// The service on ./portd.sock, its state in ./state, its standard error in NAME.err.
class Service {
 public:
  explicit Service(const std::string& name = "service", std::vector<std::string> extra = {},
                   const char* program = PORTD_MEM_SERVICE)
      : err_(fs::absolute(name + ".err")) {
    std::vector<std::string> args = {"tillkick-portd", "--listen", Socket(),
                                     "--state",        "state",    "--port-space",
                                     "portspace.mem",  "--sysfs",  "sysfs"};
    // The board's pins as tillkick-real-board writes them, unless the test has its own.
    if (std::find(extra.begin(), extra.end(), "--settings") == extra.end()) {
      if (!fs::exists("portd.conf")) {
        std::ofstream("portd.conf") << kBothBoardsLine;
        chmod("portd.conf", 0644);
      }
      args.insert(args.end(), {"--settings", "portd.conf"});
    }
    args.insert(args.end(), extra.begin(), extra.end());
    if (geteuid() == 0) {  // root gives way, as the service does: here to nobody
      args.insert(args.end(), {"--user", "nobody", "--group", "root"});
    }
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program, argv.data());
      _exit(127);
    }
  }
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  static std::string Socket() { return (fs::current_path() / "portd.sock").string(); }
  // Waits until it serves; false when it ended first.
  bool Serving() {
    for (int i = 0; i < 500; ++i) {
      if (Err().find("serving as uid") != std::string::npos) return true;
      if (waitpid(pid_, &status_, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      usleep(10000);
    }
    return false;
  }
  int Stop(int signal = SIGTERM) {
    if (pid_ > 0) {
      kill(pid_, signal);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return Status();
  }
  // Kills it and its guard at once (it leads its own process group once it serves), as
  // systemctl kill does: then only the next start or ExecStopPost can lower its lines.
  int StopAll(int signal) {
    if (pid_ > 0) {
      kill(-pid_, signal);
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return Status();
  }
  int Wait() {
    if (pid_ > 0) {
      waitpid(pid_, &status_, 0);
      pid_ = -1;
    }
    return Status();
  }
  int Status() const { return WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_); }
  pid_t Pid() const { return pid_; }
  std::string Err() const { return ReadFile(err_); }
  std::string ErrWith(const std::string& text) const { return WaitFor(err_, text); }

 private:
  fs::path err_;
  pid_t pid_ = -1;
  int status_ = 0;
};

struct Library {
  Library() {
    void* lib = dlopen(PORTS_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    if (!lib) _exit(90);
    Bind(lib, "InitializeWinIo", init);
    Bind(lib, "ShutdownWinIo", shutdown);
    Bind(lib, "GetPortVal", get);
    Bind(lib, "SetPortVal", set);
  }
  template <class Fn>
  static void Bind(void* lib, const char* name, Fn& fn) {
    void* p = dlsym(lib, name);
    if (!p) _exit(91);
    std::memcpy(&fn, &p, sizeof fn);
  }
  bool (*init)() = nullptr;
  void (*shutdown)() = nullptr;
  bool (*get)(uint16_t, uint32_t*, uint8_t) = nullptr;
  bool (*set)(uint16_t, uint32_t, uint8_t) = nullptr;
};

// A program using the library, in a child process in the current directory, with its
// standard error in NAME.err. body gets a descriptor on which a byte tells the test that
// it reached a point; its result is the exit status.
class Client {
 public:
  Client(const std::string& name, const std::function<int(Library&, int)>& body,
         const std::string& socket = Service::Socket())
      : err_(name + ".err") {
    int p[2];
    EXPECT_EQ(pipe2(p, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      const int err = open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      setenv("TILLKICK_PORTD_SOCKET", socket.c_str(), 1);
      Library lib;
      _exit(body(lib, p[1]));
    }
    close(p[1]);
    signals_ = p[0];
  }
  ~Client() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
    close(signals_);
  }
  // Waits for the child's next signal byte; false when it ended first or took 10 s.
  bool Reached() {
    pollfd pfd{signals_, POLLIN, 0};
    char c;
    return poll(&pfd, 1, 10000) == 1 && read(signals_, &c, 1) == 1;
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  pid_t Pid() const { return pid_; }
  std::string Err() const { return ReadFile(err_); }

 private:
  std::string err_;
  pid_t pid_ = -1;
  int signals_ = -1;
};

void Signal(int fd) { (void)!write(fd, "!", 1); }

// Raises the KR50 kick lines, says so, and waits to be killed or stopped.
int RaiseAndWait(Library& lib, int signals) {
  if (!lib.init()) return 1;
  if (!lib.set(kLevel2, 0, 4) || !lib.set(kLevel2, kKickBits, 4)) return 2;
  Signal(signals);
  pause();
  return 0;
}

const char* const kWentAway =
    "lowered GP_LVL2 bits 0x00000030 at 0x04B8 after the program went away";

TEST(PortService, KilledMidPulseTheLinesGoDownAtOnce) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("killed", RaiseAndWait);
  ASSERT_TRUE(client.Reached()) << client.Err();
  ASSERT_EQ(space.Word(kLevel2), kKickBits);
  const int64_t killed = NowUs();
  kill(client.Pid(), SIGKILL);
  EXPECT_EQ(client.Wait(), 128 + SIGKILL);
  const int64_t lowered = space.WaitLowered(kLevel2, kKickBits, killed - 1);
  ASSERT_GE(lowered, 0) << service.Err();
  EXPECT_LE(lowered - killed, 50000);
  EXPECT_EQ(space.Word(kLevel2), 0u);
  EXPECT_NE(service.ErrWith(kWentAway).find(kWentAway), std::string::npos) << service.Err();
}

// The program's own pulse, twice: each line its own read-modify-write, 300 ms up, and the
// next pulse one pulse width after the last lowering by the program's clock, as a click
// queued behind a pulse gets it. The service must not take that rest for too short.
int TwoPulsesAPulseWidthApart(Library& lib, int) {
  if (!lib.init()) return 1;
  const auto write_line = [&](uint32_t bit, bool high) {
    uint32_t v = 0;
    if (!lib.get(kLevel2, &v, 4)) return false;
    return lib.set(kLevel2, high ? v | bit : v & ~bit, 4);
  };
  for (int pulse = 0; pulse < 2; ++pulse) {
    if (pulse > 0) usleep(300000);
    if (!write_line(0x10, true) || !write_line(0x20, true)) return 10 + pulse;
    usleep(300000);
    if (!write_line(0x10, false) || !write_line(0x20, false)) return 20 + pulse;
  }
  lib.shutdown();
  return 0;
}

TEST(PortService, APulseAPulseWidthAfterTheLastIsAllowed) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("two-pulses", TwoPulsesAPulseWidthApart);
  EXPECT_EQ(client.Wait(), 0) << client.Err() << service.Err();
  EXPECT_EQ(space.Word(kLevel2), 0u);
}

// The program's death ends its session even when a child of the program keeps the
// connection open.
TEST(PortService, AChildKeepingTheConnectionDoesNotKeepTheLinesUp) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("orphan", [](Library& lib, int signals) {
    if (!lib.init()) return 1;
    lib.set(kLevel2, kKickBits, 4);
    if (fork() == 0) {  // holds the program's connection, but not the test's output
      close(STDOUT_FILENO);
      close(STDERR_FILENO);
      sleep(5);
      _exit(0);
    }
    Signal(signals);
    pause();
    return 0;
  });
  ASSERT_TRUE(client.Reached());
  const int64_t killed = NowUs();
  kill(client.Pid(), SIGKILL);
  client.Wait();
  const int64_t lowered = space.WaitLowered(kLevel2, kKickBits, killed - 1);
  ASSERT_GE(lowered, 0) << service.Err();
  EXPECT_LE(lowered - killed, 50000);
  EXPECT_NE(service.ErrWith(kWentAway).find(kWentAway), std::string::npos) << service.Err();
}

TEST(PortService, StoppedMidPulseTheLinesGoDownAfterTheOnTime) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("stopped", [](Library& lib, int signals) {
    if (!lib.init()) return 1;
    uint32_t v = 0;
    lib.get(kLevel2, &v, 4);
    lib.set(kLevel2, v | kKickBits, 4);
    Signal(signals);
    usleep(300 * 1000);  // the pulse, stretched by the stop
    lib.get(kLevel2, &v, 4);
    lib.set(kLevel2, v & ~kKickBits, 4);
    lib.shutdown();
    return 0;
  });
  ASSERT_TRUE(client.Reached()) << client.Err();
  kill(client.Pid(), SIGSTOP);
  const auto raises = space.WritesTo(kLevel2);
  ASSERT_EQ(raises.size(), 1u);
  const int64_t raised = raises[0].time_us;
  usleep(3000 * 1000);
  const auto during = space.WritesTo(kLevel2);
  kill(client.Pid(), SIGCONT);
  EXPECT_EQ(client.Wait(), 0) << client.Err();
  ASSERT_EQ(during.size(), 2u) << service.Err();
  EXPECT_EQ(during[1].value & kKickBits, 0u);
  // Counted from the service's decision, a record's write before the raise reached the port.
  EXPECT_GE(during[1].time_us - raised, portd::kDefaultOnTimeMs * 1000 - 10000);
  EXPECT_LE(during[1].time_us - raised, portd::kDefaultOnTimeMs * 1000 + 50000);
  EXPECT_EQ(space.Word(kLevel2), 0u);
  EXPECT_EQ(space.WritesTo(kLevel2).size(), 3u);  // and the program's own lowering, harmless
  EXPECT_NE(service.Err().find("lowered GP_LVL2 bits 0x00000030 at 0x04B8 when the coil had used "
                               "its 1000 ms"),
            std::string::npos)
      << service.Err();
}

// A raw client of the service's socket, speaking the protocol by hand.
struct RawClient {
  RawClient() {
    fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, Service::Socket().c_str());
    connected = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    Reply hello{};
    connected =
        connected && recv(fd, &hello, sizeof hello, 0) == sizeof hello && hello.op == portd::kHello;
  }
  ~RawClient() { close(fd); }
  // An answer, or false when the service closed the connection.
  bool Ask(const void* packet, size_t length, Reply* reply = nullptr) {
    Reply r{};
    if (send(fd, packet, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length)) return false;
    pollfd pfd{fd, POLLIN, 0};
    if (poll(&pfd, 1, 5000) != 1) return false;
    if (recv(fd, &r, sizeof r, 0) != sizeof r) return false;
    if (reply) *reply = r;
    return true;
  }
  bool Ask(Request r, Reply* reply = nullptr) { return Ask(&r, sizeof r, reply); }
  int fd = -1;
  bool connected = false;
};

// A client that stops taking its answers cannot hold the service in a send.
TEST(PortService, AClientThatDoesNotReadIsDroppedAndItsLinesLowered) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  RawClient silent;
  ASSERT_TRUE(silent.connected);
  ASSERT_TRUE(silent.Ask({portd::kStart, 0, portd::kProtocolVersion, 0}));
  ASSERT_TRUE(silent.Ask({portd::kWrite, 4, kLevel2, kKickBits}));
  ASSERT_EQ(space.Word(kLevel2), kKickBits);
  const Request read{portd::kRead, 4, kLevel2, 0};
  // Requests, never reading an answer, until the service hangs up (or 3 s pass).
  int sent = 0;
  for (const int64_t end = NowUs() + 3000 * kMs; NowUs() < end;) {
    if (send(silent.fd, &read, sizeof read, MSG_DONTWAIT | MSG_NOSIGNAL) == sizeof read) {
      ++sent;
    } else if (errno == EAGAIN) {
      usleep(1000);
    } else {
      break;
    }
  }
  const std::string said = "dropped a client that does not take its answers";
  EXPECT_NE(service.ErrWith(said).find(said), std::string::npos) << sent << "\n" << service.Err();
  const auto writes = space.WritesTo(kLevel2);
  ASSERT_EQ(writes.size(), 2u);
  EXPECT_EQ(writes[1].value, 0u);
  EXPECT_LT(writes[1].time_us - writes[0].time_us, 500 * kMs);  // not the watchdog's on-time
  EXPECT_NE(service.Err().find(" after a malformed request"), std::string::npos);
  // and the service goes on serving.
  Client next("next", [](Library& lib, int) { return lib.init() ? 0 : 1; });
  EXPECT_EQ(next.Wait(), 0) << next.Err();
}

TEST(PortService, SettingsFileSetsTheOnTimeAndTheKickPins) {
  testing_support::ScratchDir dir;
  PortSpace space;
  dir.Write("portd.conf", "max_on_ms=200\nkick_pins=33\n");
  chmod("portd.conf", 0644);
  Service service("service", {"--settings", "portd.conf"});
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("settings", [](Library& lib, int signals) {
    if (!lib.init()) return 1;
    if (lib.set(kLevel2, kKickBits, 4)) return 2;  // no longer the drawer's
    if (!lib.set(kLevel2, 0x2, 4)) return 3;
    Signal(signals);
    pause();
    return 0;
  });
  ASSERT_TRUE(client.Reached()) << client.Err();
  const int64_t raised = space.WritesTo(kLevel2).back().time_us;
  const int64_t lowered = space.WaitLowered(kLevel2, 0x2, raised);
  ASSERT_GE(lowered, 0);
  EXPECT_GE(lowered - raised, 190000);
  EXPECT_LE(lowered - raised, 250000);
}

// A configuration read is answered from the bridge's file: no transfer on 0xCF8/0xCFC,
// neither at the start nor for the program.
TEST(PortService, ConfigurationReadsNeverTouchTheLatch) {
  testing_support::ScratchDir dir;
  PortSpace space(kIch9, 0x581);
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  Client client("config", [](Library& lib, int) {
    uint32_t vendor = 0, base = 0, control = 0;
    if (!lib.init()) return 1;
    if (!lib.set(0xCF8, 0x8000F800, 4) || !lib.get(0xCFC, &vendor, 4)) return 2;
    if (!lib.set(0xCF8, 0x8000F848, 4) || !lib.get(0xCFC, &base, 4)) return 3;
    if (!lib.set(0xCF8, 0x8000F84C, 4) || !lib.get(0xCFC, &control, 4)) return 4;
    return vendor == kIch9 && base == 0x581 && control == 0x10 ? 0 : 5;
  });
  EXPECT_EQ(client.Wait(), 0) << client.Err();
  for (const auto& t : space.Transfers()) {
    EXPECT_FALSE(t.port >= 0xCF8 && t.port < 0xD00) << std::hex << t.port;
  }
}

// The service's user is what the service runs as: the umask or the identity of whoever
// came first changes nothing for the next, and no file of theirs is made.
TEST(PortService, OneClientAtATimeWhateverTheUmask) {
  testing_support::ScratchDir dir;
  PortSpace space;
  const mode_t old = umask(0);
  Service service;
  const bool serving = service.Serving();
  umask(old);
  ASSERT_TRUE(serving) << service.Err();
  struct stat st {};
  ASSERT_EQ(stat(Service::Socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0660u);
  auto hold = [](Library& lib, int signals) {
    umask(0777);
    if (!lib.init() || !lib.set(kLevel2, kKickBits, 4)) return 1;
    Signal(signals);
    pause();  // until killed
    return 0;
  };
  Client first("first", hold);
  ASSERT_TRUE(first.Reached()) << first.Err();
  Client second("second", [](Library& lib, int) {
    uint32_t v = 0xDEADBEEF;
    return lib.init() ? 1 : lib.get(0xCFC, &v, 4) || v != 0xDEADBEEF ? 2 : 0;
  });
  EXPECT_EQ(second.Wait(), 0);
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_NE(second.Err().find("tillkick-portd: the ports are in use by another program (pid " +
                              std::to_string(first.Pid()) + ", user " + pw->pw_name + ")"),
            std::string::npos)
      << second.Err();
  // The next one is served as soon as the first one's lines are low.
  kill(first.Pid(), SIGKILL);
  first.Wait();
  Client third("third", [](Library& lib, int) {
    uint32_t v = 0;
    return lib.init() && lib.get(kLevel2, &v, 4) && v == 0 ? 0 : 1;
  });
  EXPECT_EQ(third.Wait(), 0) << third.Err();
  // A program that hangs up and comes back at once is served again.
  Client again("again", [](Library& lib, int) {
    for (int i = 0; i < 20; ++i) {
      if (!lib.init()) return 1;
      lib.shutdown();
    }
    return 0;
  });
  EXPECT_EQ(again.Wait(), 0) << again.Err();
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    EXPECT_TRUE(e.path().extension() == ".err" || e.path().filename() == "portspace.mem" ||
                e.path().filename() == "portd.sock" || e.path().filename() == "state" ||
                e.path().filename() == "sysfs" || e.path().filename() == "portd.conf")
        << e.path();
  }
}

// The service killed with its guard while a line is high: the next instance lowers it
// first, even though it reads high, and says so; a high line nobody recorded stays.
TEST(PortService, ARestartLowersTheRecordedBits) {
  testing_support::ScratchDir dir;
  PortSpace space;
  space.SetWord(kLevel2, 0x1);  // another output, high
  {
    Service first("first");
    ASSERT_TRUE(first.Serving()) << first.Err();
    Client client("client", [](Library& lib, int signals) {
      if (!lib.init() || !lib.set(kLevel2, 0x1 | kKickBits, 4)) return 1;
      Signal(signals);
      pause();
      return 0;
    });
    ASSERT_TRUE(client.Reached()) << client.Err();
    EXPECT_EQ(first.StopAll(SIGKILL), 128 + SIGKILL);
    EXPECT_EQ(space.Word(kLevel2), 0x31u);
    EXPECT_NE(ReadFile("state/held").find("GP_LVL2 0x04B8 0x00000030"), std::string::npos)
        << ReadFile("state/held");
  }
  Service second("second");
  ASSERT_TRUE(second.Serving()) << second.Err();
  EXPECT_EQ(space.Word(kLevel2), 0x1u);
  EXPECT_NE(second.Err().find("lowered GP_LVL2 bits 0x00000030 at 0x04B8 that the last instance "
                              "recorded as held"),
            std::string::npos)
      << second.Err();
  EXPECT_NE(ReadFile("state/held").find("GP_LVL2 0x04B8 0x00000000"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat("state/held", &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
  EXPECT_EQ(st.st_uid, geteuid());
}

TEST(PortService, RefusesToStartBesideAKernelDriver) {
  struct Case {
    std::vector<std::string> entries;
    bool starts;
  };
  const Case cases[] = {
      {{}, true},
      {{"bind", "unbind", "uevent", "module"}, true},  // loaded, bound to nothing
      {{"bind", "unbind", "uevent", "gpio_ich.1"}, false},
  };
  for (const Case& c : cases) {
    testing_support::ScratchDir dir;
    PortSpace space;
    fs::create_directories("sysfs/bus/platform/drivers/gpio_ich");
    for (const auto& e : c.entries) dir.Write("sysfs/bus/platform/drivers/gpio_ich/" + e, "");
    Service service;
    EXPECT_EQ(service.Serving(), c.starts) << service.Err();
    if (!c.starts) {
      EXPECT_EQ(service.Status(), 1);
      EXPECT_NE(service.Err().find("the kernel driver gpio_ich drives the GPIO block (gpio_ich.1)"),
                std::string::npos)
          << service.Err();
      EXPECT_NE(service.Err().find("echo gpio_ich.1 > /sys/bus/platform/drivers/gpio_ich/unbind"),
                std::string::npos)
          << service.Err();
      EXPECT_TRUE(space.Transfers().empty());
    }
  }
}

TEST(PortService, LibraryRefusesWhatItRefusedBefore) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  dir.Write("WinIo32.sys", "[ports]\nallow=0xCF8-0xCFF, 0x4B8-0x4BB\n");
  Client client("refusals", [](Library& lib, int) {
    uint32_t v = 0xDEADBEEF;
    if (lib.get(0xCFC, &v, 4) || v != 0xDEADBEEF) return 1;  // before init
    if (!lib.init()) return 2;
    if (!lib.set(0xCF8, 0x8000F800, 4) || !lib.get(0xCFC, &v, 4) || v != kIch9) return 3;
    v = 0xDEADBEEF;
    if (lib.get(0xCFC, &v, 3) || v != 0xDEADBEEF) return 4;  // size 3
    if (lib.get(0x480, &v, 4) || v != 0xDEADBEEF) return 5;  // left out by WinIo32.sys
    if (lib.set(0x480, 0, 4)) return 6;                      // never granted
    if (!lib.set(kLevel2, 0, 4)) return 7;
    bool other = true;
    std::thread([&] { other = lib.get(0xCFC, &v, 4); }).join();
    if (other) return 8;
    const pid_t child = fork();  // nor a child of the program, whose thread it copies
    if (child == 0) _exit(lib.get(0xCFC, &v, 4) ? 1 : 0);
    int status = -1;
    if (waitpid(child, &status, 0) != child || status != 0) return 8;
    lib.shutdown();
    lib.shutdown();  // a second does nothing
    if (lib.get(0xCFC, &v, 4) || lib.set(kLevel2, 0, 4)) return 9;
    return 0;
  });
  EXPECT_EQ(client.Wait(), 0) << "1 before init, 2 init, 3 bridge, 4 size, 5 narrowed, 6 grant, "
                                 "7 level, 8 thread or child, 9 after shutdown\n"
                              << client.Err();
}

TEST(PortService, UnreachableServiceFailsInitWithTheReason) {
  testing_support::ScratchDir dir;
  PortSpace space;
  // A socket nobody listens on, and one the caller may not open.
  const int dead = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, (dir.Path() / "dead.sock").c_str());
  ASSERT_EQ(bind(dead, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(dead);
  {
    Service closed("closed");
    ASSERT_TRUE(closed.Serving()) << closed.Err();
    ASSERT_EQ(chmod(Service::Socket().c_str(), 0), 0);
    struct Case {
      std::string socket;
      std::string says;
    };
    const passwd* pw = getpwuid(getuid());
    ASSERT_NE(pw, nullptr);
    const std::string see = " (see systemctl status tillkick-portd.socket)";
    const Case cases[] = {
        {(dir.Path() / "missing.sock").string(),
         "tillkick-portd: the port service is not there at " +
             (dir.Path() / "missing.sock").string() + see},
        {(dir.Path() / "dead.sock").string(), "tillkick-portd: the port service is not there at " +
                                                  (dir.Path() / "dead.sock").string() + see},
        {Service::Socket(), std::string("tillkick-portd: permission denied (is ") + pw->pw_name +
                                " in the group tillkick?)"},
    };
    for (const Case& c : cases) {
      if (getuid() == 0 && c.says.find("permission") != std::string::npos) continue;
      Client client(
          "unreachable", [](Library& lib, int) { return lib.init() ? 1 : 0; }, c.socket);
      EXPECT_EQ(client.Wait(), 0) << c.socket;
      EXPECT_NE(client.Err().find(c.says), std::string::npos) << client.Err();
    }
  }
  // Without the ports the service does not start at all.
  space.s->deny_ports = 1;
  Service denied("denied");
  EXPECT_FALSE(denied.Serving());
  EXPECT_EQ(denied.Status(), 1);
  EXPECT_NE(denied.Err().find("tillkick-portd: the kernel refused the ports 0x0480-0x04FF: "
                              "Operation not permitted"),
            std::string::npos)
      << denied.Err();
}

TEST(PortService, MalformedRequestClosesTheConnectionAndLowersTheLines) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    bool after_start;
  };
  auto req = [](uint8_t op, uint8_t size, uint16_t port, uint32_t value) {
    std::vector<uint8_t> b(sizeof(Request));
    const Request r{op, size, port, value};
    std::memcpy(b.data(), &r, sizeof r);
    return b;
  };
  std::vector<uint8_t> longer = req(portd::kRead, 4, 0xCFC, 0);
  longer.push_back(0);
  std::vector<uint8_t> shorter = req(portd::kRead, 4, 0xCFC, 0);
  shorter.pop_back();
  const Case cases[] = {
      {"short", shorter, true},
      {"long", longer, true},
      {"unknown op", req('X', 4, 0xCFC, 0), true},
      {"size 3", req(portd::kRead, 3, 0xCFC, 0), true},
      {"size 0", req(portd::kWrite, 0, kLevel2, 0), true},
      {"read with a value", req(portd::kRead, 4, 0xCFC, 1), true},
      {"value past its size", req(portd::kWrite, 1, 0x80, 0x100), true},
      {"second start", req(portd::kStart, 0, portd::kProtocolVersion, 0), true},
      {"allow after start", req(portd::kAllow, 0, 0xCF8, 0xCFF), true},
      {"read before start", req(portd::kRead, 4, 0xCFC, 0), false},
      {"allow past port space", req(portd::kAllow, 0, 0xCF8, 0x10000), false},
      {"allow backwards", req(portd::kAllow, 0, 0xCFF, 0xCF8), false},
      {"start with a list flag of 2", req(portd::kStart, 0, 0, 2), false},
  };
  int64_t off_until = 0;
  for (const Case& c : cases) {
    RawClient raw;
    ASSERT_TRUE(raw.connected) << c.name << "\n" << service.Err();
    int64_t raised_at = 0;
    if (c.after_start) {
      // Each raise once the line has been down as long as it was last up.
      const int64_t wait = off_until - NowUs();
      if (wait > 0) usleep(static_cast<useconds_t>(wait));
      ASSERT_TRUE(raw.Ask({portd::kStart, 0, portd::kProtocolVersion, 0})) << service.Err();
      Reply r{};
      ASSERT_TRUE(raw.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
      ASSERT_EQ(r.ok, 1) << c.name;
      raised_at = NowUs();
      ASSERT_EQ(space.Word(kLevel2), kKickBits);
    }
    EXPECT_FALSE(raw.Ask(c.bytes.data(), c.bytes.size())) << c.name;
    EXPECT_EQ(space.Word(kLevel2), 0u) << c.name;
    if (c.after_start) off_until = 2 * NowUs() - raised_at + kMs;
  }
  EXPECT_NE(service.Err().find("refused a malformed request"), std::string::npos) << service.Err();
  // Too many ranges.
  RawClient raw;
  for (unsigned i = 0; i < portd::kMaxAllowRanges; ++i) {
    ASSERT_TRUE(raw.Ask({portd::kAllow, 0, static_cast<uint16_t>(2 * i), 2 * i}));
  }
  EXPECT_FALSE(raw.Ask({portd::kAllow, 0, 0x1000, 0x1000}));
  EXPECT_EQ(kill(service.Pid(), 0), 0);  // it goes on
}

// Started as a socket unit starts it: a listening packet socket on fd 3, LISTEN_PID and
// LISTEN_FDS; with nothing to do it ends after its quiet time. Anything else on fd 3, or
// no socket at all, and it does not start.
TEST(PortService, SocketActivation) {
  testing_support::ScratchDir dir;
  PortSpace space;
  struct Case {
    int type;
    bool listening;
    const char* fds;
    const char* says;  // nullptr: serves
  };
  const Case cases[] = {
      {SOCK_SEQPACKET, true, "1", nullptr},
      {SOCK_STREAM, true, "1", "fd 3 is not a listening local packet socket"},
      {SOCK_SEQPACKET, false, "1", "fd 3 is not a listening local packet socket"},
      {SOCK_SEQPACKET, true, "2", "LISTEN_FDS=2: one socket expected"},
      {-1, false, nullptr, "start it through tillkick-portd.socket, or as root with --listen"},
  };
  for (const Case& c : cases) {
    const std::string path = (dir.Path() / "activated.sock").string();
    unlink(path.c_str());
    int fd = -1;
    if (c.type >= 0) {
      fd = socket(AF_UNIX, c.type, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, path.c_str());
      ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
      if (c.listening) {
        ASSERT_EQ(listen(fd, 4), 0);
      }
    }
    const pid_t pid = fork();
    if (pid == 0) {
      const int err = open("activated.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
      dup2(err, STDERR_FILENO);
      if (fd >= 0) dup2(fd, 3);
      if (c.fds) {
        setenv("LISTEN_PID", std::to_string(getpid()).c_str(), 1);
        setenv("LISTEN_FDS", c.fds, 1);
      }
      execl(PORTD_MEM_SERVICE, "tillkick-portd", "--state", "state", "--port-space",
            "portspace.mem", "--sysfs", "sysfs", "--idle-exit", "300", "--user", "nobody",
            "--group", "root", "--settings", "portd.conf", nullptr);
      _exit(127);
    }
    Reaped service(pid);
    if (fd >= 0) close(fd);
    if (!c.says) {
      ASSERT_NE(WaitFor("activated.err", "serving").find("serving"), std::string::npos);
      Client client(
          "activated", [](Library& lib, int) { return lib.init() ? 0 : 1; }, path);
      EXPECT_EQ(client.Wait(), 0) << client.Err();
    }
    int status = 0;
    const int64_t t0 = NowUs();
    ASSERT_EQ(service.Wait(&status), pid);
    const std::string err = ReadFile("activated.err");
    if (c.says) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << err;
      EXPECT_NE(err.find(c.says), std::string::npos) << err;
    } else {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
      EXPECT_NE(err.find("ending after a quiet while, nothing held"), std::string::npos) << err;
      EXPECT_GE(NowUs() - t0, 100 * kMs);  // after the client, not at once
    }
  }
}

// What /proc says of the serving process: no capability in any set, no new privileges,
// the root as its directory, a session of its own, and, started by root, another user.
TEST(PortService, HoldsNoCapability) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  const std::string proc = "/proc/" + std::to_string(service.Pid());
  std::ifstream status(proc + "/status");
  int fields = 0;
  for (std::string line; std::getline(status, line);) {
    std::istringstream in(line);
    std::string key, value;
    in >> key >> value;
    if (key == "CapInh:" || key == "CapAmb:" || key == "CapPrm:" || key == "CapEff:" ||
        (key == "CapBnd:" && geteuid() == 0)) {  // only root may empty the bounding set
      EXPECT_EQ(std::stoull(value, nullptr, 16), 0u) << line;
      ++fields;
    } else if (key == "NoNewPrivs:") {
      EXPECT_EQ(value, "1");
      ++fields;
    }
  }
  EXPECT_EQ(fields, geteuid() == 0 ? 6 : 5);
  struct stat st {};
  ASSERT_EQ(stat(proc.c_str(), &st), 0);
  const passwd* nobody = getpwnam("nobody");
  EXPECT_EQ(st.st_uid, geteuid() == 0 && nobody ? nobody->pw_uid : geteuid());
  EXPECT_NE(getsid(service.Pid()), getsid(0));
  EXPECT_EQ(fs::read_symlink(proc + "/cwd"), "/");
}

// The service run to its end with the test's options: its exit status, standard output
// and standard error.
struct Ran {
  int status;
  std::string out, err;
};
Ran RunService(std::vector<std::string> args) {
  args.insert(args.begin(), "tillkick-portd");
  const pid_t pid = fork();
  if (pid == 0) {
    const int out = open("run.out", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("run.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(PORTD_MEM_SERVICE, argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), ReadFile("run.out"),
          ReadFile("run.err")};
}

// The options of the tests' service, for a run of the service's other modes.
std::vector<std::string> MemOptions(std::vector<std::string> more = {}) {
  std::vector<std::string> o = {"--state", "state", "--port-space", "portspace.mem",
                                "--sysfs", "sysfs", "--settings",   "portd.conf"};
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

// A raw client that raises the KR50 kick lines and stays; true once they are up.
bool RawRaise(RawClient& raw, uint32_t bits = kKickBits) {
  Reply r{};
  return raw.connected && raw.Ask({portd::kStart, 0, portd::kProtocolVersion, 0}) &&
         raw.Ask({portd::kWrite, 4, kLevel2, bits}, &r) && r.ok == 1;
}

// A wrong option ends the service before anything is touched: no state folder, no
// socket, no port transfer; --help and --version answer on standard output.
TEST(PortService, OptionsAreReadBeforeAnythingIsTouched) {
  testing_support::ScratchDir dir;
  PortSpace space;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out, err;
  };
  const std::string usage = "usage: tillkick-portd [--listen PATH] [--state DIR] [--idle-exit MS]";
  const Case cases[] = {
      {{"--help"}, 0, usage, ""},
      {{"--version"}, 0, std::string("tillkick-portd ") + TILLKICK_VERSION + "\n", ""},
      {{"--bogus"}, 2, "", "tillkick-portd: unknown option --bogus\n" + usage},
      {{"--listen"}, 2, "", "tillkick-portd: --listen needs a value\n" + usage},
      {{"--idle-exit", "soon"}, 2, "", "tillkick-portd: --idle-exit soon: milliseconds\n" + usage},
      {{"--lower", "--sleep"}, 2, "", "one of --lower, --sleep and --wake at most"},
      {{"--lower", "--listen", "x.sock"}, 2, "", "--listen and --idle-exit are for serving"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = {"--listen", "portd.sock", "--state", "state"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    if (c.args[0] == "--lower") args = c.args;
    const Ran ran = RunService(args);
    EXPECT_EQ(ran.status, c.status) << c.args[0] << ran.err;
    EXPECT_EQ(ran.out.find(c.out), 0u) << c.args[0] << ": " << ran.out;
    EXPECT_NE(ran.err.find(c.err), std::string::npos) << c.args[0] << ": " << ran.err;
    EXPECT_FALSE(fs::exists("state")) << c.args[0];
    EXPECT_FALSE(fs::exists("portd.sock")) << c.args[0];
  }
  EXPECT_TRUE(space.Transfers().empty());
}

// One instance per state folder: a second says which holds it and ends, touching nothing.
TEST(PortService, ASecondInstanceOnTheSameStateEnds) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service first;
  ASSERT_TRUE(first.Serving()) << first.Err();
  RawClient raw;
  ASSERT_TRUE(RawRaise(raw));
  const size_t transfers = space.Transfers().size();
  const Ran second = RunService(MemOptions({"--listen", (dir.Path() / "second.sock").string()}));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("tillkick-portd: another instance (pid " + std::to_string(first.Pid()) +
                            ") serves from state"),
            std::string::npos)
      << second.err;
  EXPECT_EQ(space.Transfers().size(), transfers);
  EXPECT_EQ(space.Word(kLevel2), kKickBits);
  EXPECT_NE(ReadFile("state/held").find("GP_LVL2 0x04B8 0x00000030"), std::string::npos);
}

// A clean stop keeps the coil's budget: the next instance refuses a raise until the coil
// has rested as long as it was up.
TEST(PortService, ARestartKeepsTheOffTime) {
  testing_support::ScratchDir dir;
  PortSpace space;
  int64_t lowered = 0;
  {
    Service first("first");
    ASSERT_TRUE(first.Serving()) << first.Err();
    RawClient raw;
    ASSERT_TRUE(RawRaise(raw));
    lowered = space.WaitLowered(kLevel2, kKickBits, 0);  // the watchdog's, after 1000 ms
    ASSERT_GT(lowered, 0);
    EXPECT_EQ(first.Stop(SIGTERM), 0);
  }
  Service second("second");
  ASSERT_TRUE(second.Serving()) << second.Err();
  RawClient early;
  Reply r{};
  ASSERT_TRUE(early.Ask({portd::kStart, 0, portd::kProtocolVersion, 0}));
  ASSERT_TRUE(early.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
  ASSERT_LT(NowUs() - lowered, 900 * kMs);
  EXPECT_EQ(r.ok, 0) << "a raise " << (NowUs() - lowered) / 1000 << " ms after a 1000 ms pulse";
  usleep(static_cast<useconds_t>(std::max<int64_t>(0, lowered + 1000 * kMs - NowUs())));
  ASSERT_TRUE(early.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
  EXPECT_EQ(r.ok, 1);
}

// A client that holds the connection without a request is hung up on after the bound,
// its lines lowered, and the station's program is served.
TEST(PortService, ASilentClientIsHungUpOn) {
  testing_support::ScratchDir dir;
  PortSpace space;
  dir.Write("portd.conf", std::string(kBothBoardsLine) + "client_idle_ms=1000\nmax_on_ms=3000\n");
  chmod("portd.conf", 0644);
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  EXPECT_NE(service.Err().find("silent clients 1000 ms"), std::string::npos) << service.Err();
  RawClient silent;
  ASSERT_TRUE(RawRaise(silent));
  const int64_t raised = NowUs();
  const int64_t lowered = space.WaitLowered(kLevel2, kKickBits, raised - 1);
  ASSERT_GT(lowered, 0);
  EXPECT_GE(lowered - raised, 950 * kMs);  // the watchdog would wait 3000 ms
  EXPECT_LE(lowered - raised, 1200 * kMs);
  EXPECT_NE(service.ErrWith("hung up on a client silent for 1000 ms").find("silent for 1000 ms"),
            std::string::npos);
  EXPECT_NE(service.ErrWith("after the program fell silent")
                .find("at 0x04B8 after the program fell silent"),
            std::string::npos);
  Client station("station", [](Library& lib, int) { return lib.init() ? 0 : 1; });
  EXPECT_EQ(station.Wait(), 0) << station.Err();
  // A client that keeps asking is not hung up on.
  Client poller("poller", [](Library& lib, int) {
    if (!lib.init()) return 1;
    uint32_t v = 0;
    for (int i = 0; i < 8; ++i) {
      usleep(200 * 1000);
      if (!lib.get(kLevel, &v, 4)) return 2;
    }
    return 0;
  });
  EXPECT_EQ(poller.Wait(), 0) << poller.Err();
}

// A service whose listen queue is full takes no connection: the library gives up within
// its bound and says so, whatever the service does.
TEST(PortService, AFullListenQueueFailsInitWithinTheBound) {
  testing_support::ScratchDir dir;
  const std::string path = (dir.Path() / "full.sock").string();
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
    queued.push_back(fd);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) break;
  }
  const int64_t t0 = NowUs();
  Client client(
      "full", [](Library& lib, int) { return lib.init() ? 1 : 0; }, path);
  EXPECT_EQ(client.Wait(), 0);
  const int64_t took = NowUs() - t0;
  EXPECT_GE(took, 4900 * kMs);
  EXPECT_LE(took, 6500 * kMs);
  EXPECT_NE(
      client.Err().find("tillkick-portd: the port service did not take the connection in 5 s"),
      std::string::npos)
      << client.Err();
  for (int fd : queued) close(fd);
  close(listener);
}

// The hello carries the protocol's version, and each side refuses another with a word.
TEST(PortService, AnotherProtocolVersionIsRefusedOnBothSides) {
  testing_support::ScratchDir dir;
  PortSpace space;
  Service service;
  ASSERT_TRUE(service.Serving()) << service.Err();
  RawClient old;
  ASSERT_TRUE(old.connected);
  EXPECT_FALSE(old.Ask({portd::kStart, 0, 1, 0}));
  EXPECT_NE(service.ErrWith("refused a client of protocol 1")
                .find("refused a client of protocol 1: this service speaks protocol 2"),
            std::string::npos)
      << service.Err();
  // A service of another version, as the library meets it.
  const std::string path = (dir.Path() / "other.sock").string();
  const int listener = socket(AF_UNIX, SOCK_SEQPACKET, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 1), 0);
  std::thread other([listener] {
    const int fd = accept(listener, nullptr, nullptr);
    const Reply hello{1, portd::kHello, 0, 3};
    (void)!send(fd, &hello, sizeof hello, MSG_NOSIGNAL);
    char c;
    (void)!recv(fd, &c, 1, 0);
    close(fd);
  });
  Client client(
      "other", [](Library& lib, int) { return lib.init() ? 1 : 0; }, path);
  EXPECT_EQ(client.Wait(), 0);
  other.join();
  close(listener);
  EXPECT_NE(client.Err().find("tillkick-portd: the port service speaks protocol 3, this library 2"),
            std::string::npos)
      << client.Err();
}

// The service killed while a line is high: its guard lowers it at once, with no --lower
// and no new start, keeps the coil's budget in the record and leaves the folder free.
TEST(PortService, AKilledServicesGuardLowersItsLines) {
  testing_support::ScratchDir dir;
  PortSpace space;
  space.SetWord(kLevel2, 0x1);  // another output, high
  {
    Service first("first");
    ASSERT_TRUE(first.Serving()) << first.Err();
    RawClient raw;
    ASSERT_TRUE(RawRaise(raw, 0x1 | kKickBits));
    const int64_t killed = NowUs();
    EXPECT_EQ(first.Stop(SIGKILL), 128 + SIGKILL);
    ASSERT_GE(space.WaitLowered(kLevel2, kKickBits, killed), 0) << first.Err();
    EXPECT_EQ(space.Word(kLevel2), 0x1u);
    EXPECT_NE(first
                  .ErrWith("lowered GP_LVL2 bits 0x00000030 at 0x04B8 that the last instance "
                           "recorded as held")
                  .find("recorded as held"),
              std::string::npos)
        << first.Err();
  }
  const std::string record = WaitFor("state/held", "GP_LVL2 0x04B8 0x00000000");
  EXPECT_NE(record.find("GP_LVL2 0x04B8 0x00000000"), std::string::npos) << record;
  EXPECT_NE(record.find("coil budget_us="), std::string::npos) << record;
  // Nothing is left for the next start to lower.
  Service second("second");
  ASSERT_TRUE(second.Serving()) << second.Err();
  EXPECT_EQ(second.Err().find("recorded as held"), std::string::npos) << second.Err();
}

// A start that dies at any step, as a kill there would, loses nothing of the record: what
// the instance before it held goes down, by that start when it got as far as the lowering,
// else by the next.
TEST(PortService, AStartThatDiesAnywhereStillLowers) {
  struct Case {
    const char* step;
    bool lowered_by_it;
  };
  const Case cases[] = {
      {"lock", false}, {"record", false}, {"ports", false}, {"lowered", true}, {"drop", true}};
  for (const Case& c : cases) {
    testing_support::ScratchDir dir;
    PortSpace space;
    {
      Service first("first");
      ASSERT_TRUE(first.Serving()) << first.Err();
      RawClient raw;
      ASSERT_TRUE(RawRaise(raw));
      first.StopAll(SIGKILL);
    }
    ASSERT_EQ(space.Word(kLevel2), kKickBits);
    Service dying("dying", {"--die-at", c.step});
    EXPECT_EQ(dying.Wait(), 128 + SIGKILL) << c.step << dying.Err();
    EXPECT_EQ(space.Word(kLevel2), c.lowered_by_it ? 0u : kKickBits) << c.step;
    EXPECT_NE(
        ReadFile("state/held")
            .find(c.lowered_by_it ? "GP_LVL2 0x04B8 0x00000000" : "GP_LVL2 0x04B8 0x00000030"),
        std::string::npos)
        << c.step << ": " << ReadFile("state/held");
    Service next("next");
    ASSERT_TRUE(next.Serving()) << c.step << next.Err();
    EXPECT_EQ(space.Word(kLevel2), 0u) << c.step;
  }
}

// The unit's restart semantics by hand: the service killed with its guard at some moment
// of a pulse, five times in about two seconds, each time followed by what systemd runs then
// (ExecStopPost= tillkick-portd --lower, then the start again): the lines are down within 200 ms of
// each kill, and the service serves afterwards.
TEST(PortService, AKillLoopNeverLeavesALineUp) {
  testing_support::ScratchDir dir;
  PortSpace space;
  std::vector<int64_t> latencies;
  const int64_t t0 = NowUs();
  for (int kill_no = 0; kill_no < 5; ++kill_no) {
    Service service("loop" + std::to_string(kill_no));
    ASSERT_TRUE(service.Serving()) << service.Err();
    RawClient raw;
    ASSERT_TRUE(raw.Ask({portd::kStart, 0, portd::kProtocolVersion, 0}));
    Reply r{};
    // At once, or after the coil's rest from the pulse before.
    for (int i = 0; i < 100 && r.ok != 1; ++i) {
      if (i) usleep(5 * 1000);
      ASSERT_TRUE(raw.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
    }
    ASSERT_EQ(r.ok, 1) << kill_no << service.Err();
    usleep(static_cast<useconds_t>(kill_no * 20 * 1000));  // somewhere in the pulse
    const int64_t killed = NowUs();
    service.StopAll(SIGKILL);
    const Ran lower = RunService(MemOptions({"--lower"}));
    ASSERT_EQ(lower.status, 0) << lower.err;
    latencies.push_back(space.WaitLowered(kLevel2, kKickBits, killed) - killed);
    EXPECT_NE(lower.err.find("that the last instance recorded as held"), std::string::npos)
        << lower.err;
  }
  const int64_t took = NowUs() - t0;
  Service last("last");
  ASSERT_TRUE(last.Serving()) << last.Err();
  Client client("after", [](Library& lib, int) { return lib.init() ? 0 : 1; });
  EXPECT_EQ(client.Wait(), 0) << client.Err();
  std::sort(latencies.begin(), latencies.end());
  ASSERT_EQ(latencies.size(), 5u);
  // The figure (200 ms at most on a board) is the benchmark's; here only that it happens.
  for (int64_t l : latencies) {
    EXPECT_GE(l, 0);
    EXPECT_LE(l, 2000 * kMs);
  }
  std::printf("kill_loop kills=5 seconds=%.2f lowered_ms=%.2f,%.2f,%.2f,%.2f,%.2f\n", took / 1e6,
              latencies[0] / 1000.0, latencies[1] / 1000.0, latencies[2] / 1000.0,
              latencies[3] / 1000.0, latencies[4] / 1000.0);
}

// The sleep hook's --sleep and --wake: with an instance serving they tell it, and it
// lowers everything and refuses raises until the wake; with none they keep that in the
// record for the next.
TEST(PortService, NoRaiseFromTheSleepHookUntilTheWake) {
  testing_support::ScratchDir dir;
  PortSpace space;
  {
    Service service;
    ASSERT_TRUE(service.Serving()) << service.Err();
    RawClient raw;
    ASSERT_TRUE(RawRaise(raw));
    const Ran sleep = RunService(MemOptions({"--sleep"}));
    EXPECT_EQ(sleep.status, 0) << sleep.err;
    EXPECT_EQ(space.Word(kLevel2), 0u);  // down when --sleep returns
    EXPECT_NE(service.Err().find("lowered GP_LVL2 bits 0x00000030 at 0x04B8 before the machine "
                                 "sleeps"),
              std::string::npos)
        << service.Err();
    Reply r{};
    ASSERT_TRUE(raw.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
    EXPECT_EQ(r.ok, 0);
    EXPECT_EQ(RunService(MemOptions({"--wake"})).status, 0);
    usleep(50 * 1000);  // the coil's rest after its short pulse
    ASSERT_TRUE(raw.Ask({portd::kWrite, 4, kLevel2, kKickBits}, &r));
    EXPECT_EQ(r.ok, 1);
  }
  // None serving: the record keeps it.
  EXPECT_EQ(RunService(MemOptions({"--sleep"})).status, 0);
  {
    Service asleep("asleep");
    ASSERT_TRUE(asleep.Serving()) << asleep.Err();
    EXPECT_NE(asleep.Err().find(", asleep; serving"), std::string::npos) << asleep.Err();
    RawClient raw;
    EXPECT_FALSE(RawRaise(raw));
  }
  EXPECT_EQ(RunService(MemOptions({"--wake"})).status, 0);
  Service awake("awake");
  ASSERT_TRUE(awake.Serving()) << awake.Err();
  RawClient raw;
  EXPECT_TRUE(RawRaise(raw));
}

// The settings file is read whole and only as a file of root's: a symbolic link or one
// larger than a settings file is refused with a word, and the narrowest default holds.
TEST(PortService, SettingsThatAreNoFileOfTheirOwnAreRefused) {
  struct Case {
    const char* name;
    std::function<void(testing_support::ScratchDir&)> make;
    const char* says;
    uint32_t kick2;
  };
  const Case cases[] = {
      {"a symbolic link",
       [](testing_support::ScratchDir& d) {
         d.Write("real.conf", kBothBoardsLine);
         fs::create_symlink("real.conf", "portd.conf");
       },
       "portd.conf is a symbolic link: ignored", 0},
      {"too large",
       [](testing_support::ScratchDir& d) {
         d.Write("portd.conf", std::string(20000, '#') + "\n" + kBothBoardsLine);
         chmod("portd.conf", 0644);
       },
       "portd.conf is ignored: larger than 16384 bytes", 0},
      {"a long file read whole",
       [](testing_support::ScratchDir& d) {
         d.Write("portd.conf", std::string(12000, '#') + "\n" + kBothBoardsLine);
         chmod("portd.conf", 0644);
       },
       nullptr, 0x30},
      {"none at all", [](testing_support::ScratchDir&) {},
       "no kick pins: nothing may be raised until kick_pins= in portd.conf names the board's "
       "(tillkick-real-board enable kr50|kr40 writes it)",
       0},
  };
  for (const Case& c : cases) {
    testing_support::ScratchDir dir;
    PortSpace space;
    c.make(dir);
    Service service("service", {"--settings", "portd.conf"});
    ASSERT_TRUE(service.Serving()) << c.name << service.Err();
    if (c.says) {
      EXPECT_NE(service.Err().find(c.says), std::string::npos) << c.name << service.Err();
    }
    char bits[32];
    std::snprintf(bits, sizeof bits, "kick bits 0x%08X 0x%08X", c.kick2 ? 0x14000000 : 0, c.kick2);
    EXPECT_NE(service.Err().find(bits), std::string::npos) << c.name << service.Err();
  }
}

// --listen makes the socket's folder 0755 whatever the umask, so that members reach it.
TEST(PortService, TheListenFolderIsOpenToMembersWhateverTheUmask) {
  testing_support::ScratchDir dir;
  PortSpace space;
  const mode_t old = umask(0077);
  const std::string socket = (dir.Path() / "run" / "portd.sock").string();
  const pid_t pid = fork();
  if (pid == 0) {
    const int err = open("listen.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(err, STDERR_FILENO);
    std::vector<std::string> args = MemOptions({"--listen", socket});
    args.insert(args.begin(), "tillkick-portd");
    if (geteuid() == 0) args.insert(args.end(), {"--user", "nobody", "--group", "root"});
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(PORTD_MEM_SERVICE, argv.data());
    _exit(127);
  }
  umask(old);
  Reaped service(pid);
  const std::string err = WaitFor("listen.err", "serving");
  struct stat st {};
  ASSERT_EQ(stat((dir.Path() / "run").c_str(), &st), 0) << err;
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  kill(pid, SIGTERM);
  service.Wait(nullptr);
}

}  // namespace
