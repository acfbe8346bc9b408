#include "drivers/portd/setup.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <linux/capability.h>
#include <pwd.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "drivers/portd/port_io.h"
#include "drivers/portd/portd_protocol.h"

namespace portd {

void Die(const char* fmt, ...) {
  char line[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof line, fmt, ap);
  va_end(ap);
  dprintf(STDERR_FILENO, "%s: %s\n", kServiceName, line);
  _exit(1);
}

void Say(const char* line) { dprintf(STDERR_FILENO, "%s: %s\n", kServiceName, line); }

int64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t{ts.tv_sec} * 1000000 + ts.tv_nsec / 1000;
}

namespace {

constexpr const char* kStateDir = "/run/tillkick-portd";
constexpr const char* kRecordFile = "held";
constexpr const char* kBridgeConfig = "/bus/pci/devices/0000:00:1f.0/config";
constexpr const char* kGpioDriver = "gpio_ich";
constexpr int kActivatedFd = 3;  // SD_LISTEN_FDS_START
// Socket activation: systemd starts us again at the next connection, so a quiet service
// may end. Started by hand, nobody would.
constexpr int kActivatedIdleMs = 60 * 1000;

struct Options {
  const char* listen = nullptr;
  const char* state = kStateDir;
  int idle_ms = -1;  // -1: by how we were started
};

[[noreturn]] void Usage() {
  Die("usage: %s [--listen PATH] [--state DIR] [--idle-exit MS]", kServiceName);
}

Options ReadOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i += 2) {
    const char* name = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (!value || !*value) Usage();
    if (strcmp(name, "--listen") == 0) {
      o.listen = value;
    } else if (strcmp(name, "--state") == 0) {
      o.state = value;
    } else if (strcmp(name, "--idle-exit") == 0) {
      char* end = nullptr;
      const long ms = strtol(value, &end, 10);
      if (*end || ms < 0 || ms > INT_MAX) Usage();
      o.idle_ms = static_cast<int>(ms);
    } else if (!PortOption(name, value)) {
      Usage();
    }
  }
  return o;
}

// Standard error and its neighbours must be open, or a socket could take their numbers.
void KeepStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0 && open("/dev/null", O_RDWR) != fd) _exit(1);
  }
}

bool IsPacketSocket(int fd) {
  struct stat st {};
  int domain = 0, type = 0;
  socklen_t len = sizeof domain;
  if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) ||
      getsockopt(fd, SOL_SOCKET, SO_DOMAIN, &domain, &len) != 0 || domain != AF_UNIX) {
    return false;
  }
  len = sizeof type;
  return getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) == 0 && type == SOCK_SEQPACKET;
}

// What systemd hands over (LISTEN_PID, LISTEN_FDS): one listening packet socket on fd 3.
bool Activated(const char* listen_pid, const char* listen_fds) {
  if (!listen_pid || !listen_fds) return false;
  char* end = nullptr;
  const long pid = strtol(listen_pid, &end, 10);
  if (*end || pid != getpid()) return false;
  if (strcmp(listen_fds, "1") != 0) Die("LISTEN_FDS=%s: one socket expected", listen_fds);
  int listening = 0;
  socklen_t len = sizeof listening;
  if (!IsPacketSocket(kActivatedFd) ||
      getsockopt(kActivatedFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    Die("fd %d is not a listening local packet socket: see %s", kActivatedFd, kSocketUnit);
  }
  return true;
}

// Our own socket at path, 0660, root:tillkick when we are root. A socket left there by an
// instance that died is replaced; one that answers is another service's.
int Listen(const char* path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (strlen(path) >= sizeof addr.sun_path) Die("--listen %s: too long a path", path);
  strcpy(addr.sun_path, path);
  gid_t members = static_cast<gid_t>(-1);
  if (geteuid() == 0) {
    const struct group* gr = getgrnam(ClientGroup());
    if (!gr) Die("no group %s: is the package installed?", ClientGroup());
    members = gr->gr_gid;
  }
  // The folder, if missing: one level, as /run/tillkick is.
  char dir[sizeof addr.sun_path];
  strcpy(dir, path);
  if (char* slash = strrchr(dir, '/'); slash && slash != dir) {
    *slash = '\0';
    if (mkdir(dir, 0755) != 0 && errno != EEXIST) Die("%s: %s", dir, strerror(errno));
  }
  const int fd = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) Die("socket: %s", strerror(errno));
  struct stat st {};
  if (lstat(path, &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) Die("%s is there and is no socket", path);
    const int probe = socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    if (connect(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      Die("another service answers at %s", path);
    }
    close(probe);
    unlink(path);
  }
  const mode_t old = umask(0117);  // 0660 from the start, whatever umask we were given
  const int bound = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  umask(old);
  if (bound != 0) Die("bind %s: %s", path, strerror(errno));
  if (members != static_cast<gid_t>(-1) && lchown(path, 0, members) != 0) {
    Die("chown %s: %s", path, strerror(errno));
  }
  if (listen(fd, 8) != 0) Die("listen %s: %s", path, strerror(errno));
  return fd;
}

// Signals that end us arrive through a descriptor, between requests.
int SignalChannel() {
  sigset_t ending;
  sigemptyset(&ending);
  const int kEnding[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
  for (int s : kEnding) {
    signal(s, SIG_DFL);  // an ignored one would be dropped
    sigaddset(&ending, s);
  }
  signal(SIGPIPE, SIG_IGN);
  if (sigprocmask(SIG_SETMASK, &ending, nullptr) != 0) Die("cannot block signals");
  const int fd = signalfd(-1, &ending, SFD_CLOEXEC);
  if (fd < 0) Die("signalfd: %s", strerror(errno));
  return fd;
}

Board Settings() {
  Board board{};
  board.on_time_ms = kDefaultOnTimeMs;
  board.kick = DefaultKickMask();
  const char* path = SettingsFile();
  const int fd = path ? open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC) : -1;
  if (fd < 0) return board;
  struct stat st {};
  char text[4096];
  ssize_t n = -1;
  if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && SettingsOwnerTrusted(st.st_uid) &&
      (st.st_mode & (S_IWGRP | S_IWOTH)) == 0) {
    n = read(fd, text, sizeof text);
  } else {
    Say("the settings file is ignored: not a file that only root may write");
  }
  close(fd);
  if (n > 0 && !ParseOnTime(text, static_cast<size_t>(n), &board.on_time_ms)) {
    dprintf(STDERR_FILENO, "%s: %s: no max_on_ms from %d to %d, keeping %d ms\n", kServiceName,
            path, kMinOnTimeMs, kMaxOnTimeMs, board.on_time_ms);
  }
  if (n > 0) ParseKickPins(text, static_cast<size_t>(n), &board.kick);
  return board;
}

// Two writers of one level register lose each other's changes: with a kernel driver bound
// to the GPIO block, we do not start.
void RefuseKernelDriver() {
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/bus/platform/drivers/%s", SysfsRoot(), kGpioDriver);
  DIR* dir = opendir(path);
  if (!dir) return;
  const char* const kDriverFiles[] = {".",      "..",     "bind",   "unbind",
                                      "uevent", "module", "new_id", "remove_id"};
  while (const dirent* e = readdir(dir)) {
    bool own = false;
    for (const char* f : kDriverFiles) own = own || strcmp(e->d_name, f) == 0;
    if (own) continue;
    Die("the kernel driver %s drives the GPIO block (%s), and two writers of one level "
        "register lose each other's changes. Unbind it: echo %s > /sys/bus/platform/drivers/"
        "%s/unbind, and keep it from loading: echo 'blacklist %s' > "
        "/etc/modprobe.d/tillkick.conf",
        kGpioDriver, e->d_name, e->d_name, kGpioDriver, kGpioDriver);
  }
  closedir(dir);
}

uint32_t ReadBridge(int bridge_config, uint32_t offset) {
  uint32_t v = 0;
  if (pread(bridge_config, &v, sizeof v, offset) != sizeof v) {
    Die("cannot read register 0x%02X of the LPC bridge in %s%s (start the service as root)", offset,
        SysfsRoot(), kBridgeConfig);
  }
  return v;
}

// The GPIO window, without the configuration pair should the base put it there.
void OpenWindow(chipset::PortWindow w) {
  const uint32_t pair_end = chipset::CONFIG_ADDRESS + chipset::kConfigPairLength;
  const chipset::PortWindow parts[] = {
      {w.first, w.end < chipset::CONFIG_ADDRESS ? w.end : chipset::CONFIG_ADDRESS},
      {w.first > pair_end ? w.first : pair_end, w.end}};
  for (const chipset::PortWindow& p : parts) {
    if (!p.Empty() && !OpenPorts(static_cast<uint16_t>(p.first), p.end - p.first)) {
      Die("the kernel refused the ports 0x%04X-0x%04X: %s (start the service as root)", p.first,
          p.end - 1, strerror(errno));
    }
  }
}

// The record of held bits: a file that only its owner (root, or the test's user) writes,
// in a folder nobody else can write; opened before we give up root and kept.

int OpenRecord(const char* dir, char* text, size_t size, size_t* length) {
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) Die("%s: %s", dir, strerror(errno));
  const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (dfd < 0 || fstat(dfd, &st) != 0) Die("%s: %s", dir, strerror(errno));
  // Root's, or the service user's should the system have made it so.
  const passwd* service = geteuid() == 0 ? getpwnam(ServiceUser()) : nullptr;
  const auto ours = [&](uid_t uid) {
    return uid == geteuid() || (service && uid == service->pw_uid);
  };
  if (!ours(st.st_uid) || (st.st_mode & (S_IWGRP | S_IWOTH))) {
    Die("%s: not a folder that only this service's starter may write", dir);
  }
  const int fd = openat(dfd, kRecordFile, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  close(dfd);
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || !ours(st.st_uid)) {
    Die("%s/%s: not a file of this service's", dir, kRecordFile);
  }
  fchmod(fd, 0644);
  const ssize_t n = pread(fd, text, size, 0);
  *length = n > 0 ? static_cast<size_t>(n) : 0;
  if (ftruncate(fd, 0) != 0) Die("%s/%s: %s", dir, kRecordFile, strerror(errno));
  return fd;
}

// Root gives way to the service's user; whoever we are, no capability stays and none can
// be had again.
void Drop() {
  const bool root = geteuid() == 0;
  if (root) {
    const passwd* pw = getpwnam(ServiceUser());
    if (!pw) Die("no user %s: is the package installed?", ServiceUser());
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (uid == 0) Die("the user %s is root", ServiceUser());
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      Die("cannot become %s: %s", ServiceUser(), strerror(errno));
    }
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (syscall(SYS_capset, &header, none) != 0) Die("capset: %s", strerror(errno));
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Die("no_new_privs: %s", strerror(errno));
  if (root && (setuid(0) == 0 || geteuid() == 0)) Die("root could be had again");
}

}  // namespace

void SetUp(int argc, char** argv, Setup* s) {
  // Socket activation is the one thing the environment may tell us.
  const bool activated = Activated(getenv("LISTEN_PID"), getenv("LISTEN_FDS"));
  clearenv();
  KeepStandardDescriptors();
  Options options = ReadOptions(argc, argv);
  if (activated == (options.listen != nullptr)) {
    Die("start it through %s, or as root with --listen PATH", kSocketUnit);
  }
  if (!activated) close(kActivatedFd);
  close_range(kActivatedFd + 1, ~0U, 0);
  s->listener = activated ? kActivatedFd : Listen(options.listen);
  fcntl(s->listener, F_SETFL, fcntl(s->listener, F_GETFL) | O_NONBLOCK);
  s->idle_ms = options.idle_ms >= 0 ? options.idle_ms : activated ? kActivatedIdleMs : 0;
  s->signals = SignalChannel();
  setsid();  // out of a terminal's job control when started by hand

  if (!PreparePorts()) Die("no port space");
  s->board = Settings();
  RefuseKernelDriver();
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s%s", SysfsRoot(), kBridgeConfig);
  s->bridge_config = open(path, O_RDONLY | O_CLOEXEC);
  if (s->bridge_config < 0) Die("%s: %s", path, strerror(errno));
  s->board.vendor_device = ReadBridge(s->bridge_config, chipset::VID);
  s->board.gpio_base_reg = ReadBridge(s->bridge_config, chipset::GPIOBASE);
  s->control = ReadBridge(s->bridge_config, chipset::GC);
  s->window = chipset::IsIntelBridge(s->board.vendor_device)
                  ? chipset::GpioWindow(s->board.gpio_base_reg)
                  : chipset::PortWindow{};
  if (!s->window.Empty()) OpenWindow(s->window);
  s->record = OpenRecord(options.state, s->recorded, sizeof s->recorded, &s->recorded_length);
  Drop();
  if (chdir("/") != 0) Die("chdir: %s", strerror(errno));
}

}  // namespace portd
