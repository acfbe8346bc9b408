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

void RefuseKernelDriver(const Paths& paths) {
  constexpr const char* kGpioDriver = "gpio_ich";
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s/bus/platform/drivers/%s", paths.sysfs, kGpioDriver);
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

namespace {

constexpr const char* kRecordFile = "held";
constexpr const char* kLockFile = "lock";
constexpr const char* kBridgeConfig = "/bus/pci/devices/0000:00:1f.0/config";
constexpr int kActivatedFd = 3;  // SD_LISTEN_FDS_START
// Socket activation: systemd starts us again at the next connection, so a quiet service
// may end. Started by hand, nobody would.
constexpr int kActivatedIdleMs = 60 * 1000;
// How long --sleep and --wake wait for the serving instance to say it did.
constexpr int kHandOverMs = 3000;
// How long a start waits for the lock while the guard of an instance that has just ended
// lowers its lines.
constexpr int kGuardMs = 500;
constexpr int kUsageStatus = 2;

constexpr const char* kUsage =
    "usage: tillkick-portd [--listen PATH] [--state DIR] [--idle-exit MS]\n"
    "       tillkick-portd --lower | --sleep | --wake [--state DIR]\n"
    "       tillkick-portd --help | --version\n";

[[noreturn]] void Usage(const char* fmt, const char* what) {
  dprintf(STDERR_FILENO, "%s: ", kServiceName);
  dprintf(STDERR_FILENO, fmt, what);
  dprintf(STDERR_FILENO, "\n%s", kUsage);
  _exit(kUsageStatus);
}

// This build's ports and its paths, as the options leave them.
PortIo* io = nullptr;

struct Options {
  Mode mode = Mode::kServe;
  const char* listen = nullptr;
  int idle_ms = -1;  // -1: by how we were started
};

// Read before anything else is touched: a wrong option ends us at once.
Options ReadOptions(int argc, char** argv) {
  Options o;
  bool moded = false;
  for (int i = 1; i < argc; ++i) {
    const char* name = argv[i];
    const struct {
      const char* flag;
      Mode mode;
    } kModes[] = {{"--lower", Mode::kLower}, {"--sleep", Mode::kSleep}, {"--wake", Mode::kWake}};
    bool flag = false;
    for (const auto& m : kModes) {
      if (strcmp(name, m.flag) == 0) {
        if (moded) Usage("%s: one of --lower, --sleep and --wake at most", name);
        o.mode = m.mode;
        moded = flag = true;
      }
    }
    if (flag) continue;
    if (strcmp(name, "--help") == 0) {
      dprintf(STDOUT_FILENO, "%s", kUsage);
      _exit(0);
    }
    if (strcmp(name, "--version") == 0) {
      dprintf(STDOUT_FILENO, "%s %s\n", kServiceName, TILLKICK_VERSION);
      _exit(0);
    }
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    if (strcmp(name, "--listen") == 0 || strcmp(name, "--state") == 0 ||
        strcmp(name, "--idle-exit") == 0 || io->option(&io->paths, name, nullptr)) {
      if (!value || !*value) Usage("%s needs a value", name);
      ++i;
    } else {
      Usage("unknown option %s", name);
    }
    if (strcmp(name, "--listen") == 0) {
      o.listen = value;
    } else if (strcmp(name, "--state") == 0) {
      io->paths.state = value;
    } else if (strcmp(name, "--idle-exit") == 0) {
      char* end = nullptr;
      const long ms = strtol(value, &end, 10);
      if (*end || ms < 0 || ms > INT_MAX) Usage("--idle-exit %s: milliseconds", value);
      o.idle_ms = static_cast<int>(ms);
    } else {
      io->option(&io->paths, name, value);
    }
  }
  if (o.mode != Mode::kServe && (o.listen || o.idle_ms >= 0)) {
    Usage("%s: --listen and --idle-exit are for serving", "--lower, --sleep and --wake");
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

// Whether systemd handed us sockets (LISTEN_PID, LISTEN_FDS); how many is for later.
bool ForUs(const char* listen_pid, const char* listen_fds) {
  if (!listen_pid || !listen_fds) return false;
  char* end = nullptr;
  const long pid = strtol(listen_pid, &end, 10);
  return !*end && pid == getpid();
}

// What systemd hands over: one listening packet socket on fd 3.
void CheckActivation(const char* listen_fds) {
  if (strcmp(listen_fds, "1") != 0) Die("LISTEN_FDS=%s: one socket expected", listen_fds);
  int listening = 0;
  socklen_t len = sizeof listening;
  if (!IsPacketSocket(kActivatedFd) ||
      getsockopt(kActivatedFd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &len) != 0 || !listening) {
    Die("fd %d is not a listening local packet socket: see %s", kActivatedFd, kSocketUnit);
  }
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
    const struct group* gr = getgrnam(io->paths.group);
    if (!gr) Die("no group %s: is the package installed?", io->paths.group);
    members = gr->gr_gid;
  }
  // The folder, if missing: one level, 0755 as /run/tillkick is, whatever our umask.
  char dir[sizeof addr.sun_path];
  strcpy(dir, path);
  if (char* slash = strrchr(dir, '/'); slash && slash != dir) {
    *slash = '\0';
    if (mkdir(dir, 0755) == 0) {
      if (chmod(dir, 0755) != 0) Die("%s: %s", dir, strerror(errno));
    } else if (errno != EEXIST) {
      Die("%s: %s", dir, strerror(errno));
    }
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

// Signals that end us, and the sleep hook's, arrive through a descriptor, between requests.
int SignalChannel() {
  sigset_t ending;
  sigemptyset(&ending);
  const int kEnding[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, kSleepSignal, kWakeSignal};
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

// The settings file, whole, or nothing of it when it is not a file that only root may
// write or is larger than a settings file can be: the defaults then hold, which allow no
// kick pin at all.
Settings ReadSettings(unsigned* given) {
  Settings settings;
  *given = 0;
  const char* path = io->paths.settings;
  if (!path) return settings;
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      dprintf(STDERR_FILENO,
              "%s: %s is a symbolic link: ignored, the settings are a file "
              "of their own\n",
              kServiceName, path);
    } else if (errno != ENOENT) {
      dprintf(STDERR_FILENO, "%s: %s: %s: ignored\n", kServiceName, path, strerror(errno));
    }
    return settings;
  }
  struct stat st {};
  static char text[kMaxSettingsSize + 1];
  size_t n = 0;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      !(st.st_uid == 0 || (io->paths.starter_owns_settings && st.st_uid == getuid())) ||
      (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    dprintf(STDERR_FILENO, "%s: %s is ignored: not a file that only root may write\n", kServiceName,
            path);
  } else {
    ssize_t got = 0;
    while (n < sizeof text &&
           ((got = read(fd, text + n, sizeof text - n)) > 0 || (got < 0 && errno == EINTR))) {
      if (got > 0) n += static_cast<size_t>(got);
    }
    if (n > kMaxSettingsSize || got < 0) {
      dprintf(STDERR_FILENO, "%s: %s is ignored: %s\n", kServiceName, path,
              got < 0 ? strerror(errno) : "larger than 16384 bytes");
      n = 0;
    }
  }
  close(fd);
  *given = ParseSettings(text, n, &settings);
  return settings;
}

uint32_t ReadBridge(int bridge_config, uint32_t offset) {
  uint32_t v = 0;
  if (pread(bridge_config, &v, sizeof v, offset) != sizeof v) {
    Die("cannot read register 0x%02X of the LPC bridge in %s%s (start the service as root)", offset,
        io->paths.sysfs, kBridgeConfig);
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
    if (!p.Empty() && !io->open(static_cast<uint16_t>(p.first), p.end - p.first)) {
      Die("the kernel refused the ports 0x%04X-0x%04X: %s (start the service as root)", p.first,
          p.end - 1, strerror(errno));
    }
  }
}

// The state folder: root's (or the test's user's), writable by nobody else, holding the
// lock and the record of held bits. Both are opened before we give up root, and kept.
int OpenStateFolder(const char* dir) {
  if (mkdir(dir, 0755) != 0 && errno != EEXIST) Die("%s: %s", dir, strerror(errno));
  const int dfd = open(dir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  struct stat st {};
  if (dfd < 0 || fstat(dfd, &st) != 0) Die("%s: %s", dir, strerror(errno));
  // Root's, or the service user's should the system have made it so.
  const passwd* service = geteuid() == 0 ? getpwnam(io->paths.user) : nullptr;
  if (!(st.st_uid == geteuid() || (service && st.st_uid == service->pw_uid)) ||
      (st.st_mode & (S_IWGRP | S_IWOTH))) {
    Die("%s: not a folder that only this service's starter may write", dir);
  }
  return dfd;
}

// A file of ours in the state folder, 0644.
int OpenStateFile(int dfd, const char* dir, const char* name) {
  const int fd = openat(dfd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  struct stat st {};
  if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid()) {
    Die("%s/%s: not a file of this service's", dir, name);
  }
  fchmod(fd, 0644);
  return fd;
}

// The pid of the instance that holds the state folder's lock, or 0 when none does (and
// then the lock is ours).
pid_t TakeLock(int lock) {
  struct flock whole {};
  whole.l_type = F_WRLCK;
  whole.l_whence = SEEK_SET;
  if (fcntl(lock, F_SETLK, &whole) == 0) return 0;
  if (errno != EAGAIN && errno != EACCES) Die("lock: %s", strerror(errno));
  struct flock holder = whole;
  if (fcntl(lock, F_GETLK, &holder) != 0) Die("lock: %s", strerror(errno));
  return holder.l_type == F_UNLCK ? TakeLock(lock) : holder.l_pid;
}

bool RecordSays(const char* dir, const char* word) {
  char path[PATH_MAX], text[kRecordSize + 1];
  snprintf(path, sizeof path, "%s/%s", dir, kRecordFile);
  const int fd = open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = pread(fd, text, kRecordSize, 0);
  close(fd);
  if (n <= 0) return false;
  text[n] = '\0';
  const char* eol = strchr(text, '\n');
  const char* at = strstr(text, word);
  return at && (!eol || at < eol);
}

// The sleep hook, while an instance serves: tells it, and waits until its record says
// it did (it lowers everything and refuses raises until the wake).
[[noreturn]] void HandOver(const Options& o, pid_t holder) {
  const bool sleep = o.mode == Mode::kSleep;
  if (kill(holder, sleep ? kSleepSignal : kWakeSignal) != 0) {
    Die("cannot reach the serving instance (pid %d): %s", holder, strerror(errno));
  }
  for (int ms = 0; ms < kHandOverMs; ms += 10) {
    if (RecordSays(io->paths.state, sleep ? ",asleep" : ",awake_")) _exit(0);
    usleep(10 * 1000);
  }
  Die("the serving instance (pid %d) did not say it %s in %d ms", holder,
      sleep ? "lowered the lines for the sleep" : "woke", kHandOverMs);
}

// Root gives way to the service's user; whoever we are, no capability stays and none can
// be had again. Root empties the bounding set first, while it still may.
void Drop() {
  const bool root = geteuid() == 0;
  if (root) {
    const passwd* pw = getpwnam(io->paths.user);
    if (!pw) Die("no user %s: is the package installed?", io->paths.user);
    const uid_t uid = pw->pw_uid;
    const gid_t gid = pw->pw_gid;
    if (uid == 0) Die("the user %s is root", io->paths.user);
    for (int cap = 0; prctl(PR_CAPBSET_READ, cap, 0, 0, 0) >= 0; ++cap) {
      if (prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
        Die("cannot empty the bounding set (capability %d): %s", cap, strerror(errno));
      }
    }
    io->checkpoint("drop");
    if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 ||
        setresuid(uid, uid, uid) != 0) {
      Die("cannot become %s: %s", io->paths.user, strerror(errno));
    }
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct none[2] = {};
  if (syscall(SYS_capset, &header, none) != 0) Die("capset: %s", strerror(errno));
  prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) Die("no_new_privs: %s", strerror(errno));
  if (root && (setuid(0) == 0 || geteuid() == 0)) Die("root could be had again");
}

// The environment's word on activation, kept once the environment is cleared.
char listen_fds_seen[16];

}  // namespace

void SetUpPorts(int argc, char** argv, Setup* s) {
  // Socket activation is the one thing the environment may tell us.
  const char* listen_fds = getenv("LISTEN_FDS");
  s->activated = ForUs(getenv("LISTEN_PID"), listen_fds);
  if (s->activated) snprintf(listen_fds_seen, sizeof listen_fds_seen, "%s", listen_fds);
  clearenv();
  KeepStandardDescriptors();
  s->io = Ports();
  io = &s->io;
  const Options options = ReadOptions(argc, argv);
  const Paths& paths = s->io.paths;
  // Nothing of ours may take fd 3 unless it is the socket.
  if (!s->activated) close(kActivatedFd);
  close_range(kActivatedFd + 1, ~0U, 0);
  s->mode = options.mode;
  s->listen = options.listen;
  s->idle_ms = options.idle_ms >= 0 ? options.idle_ms : s->activated ? kActivatedIdleMs : 0;
  s->starter = getuid();
  s->listener = s->signals = -1;

  // One instance per state folder, and its lock before its record.
  const int dfd = OpenStateFolder(paths.state);
  s->lock = OpenStateFile(dfd, paths.state, kLockFile);
  pid_t holder = TakeLock(s->lock);
  // An instance that has just ended leaves its guard lowering its lines for a moment.
  const bool hand_over = s->mode == Mode::kSleep || s->mode == Mode::kWake;
  for (int ms = 0; holder && !hand_over && ms < kGuardMs; ms += 10) {
    usleep(10 * 1000);
    holder = TakeLock(s->lock);
  }
  if (holder) {
    close(dfd);
    if (hand_over) HandOver(options, holder);
    Die("another instance (pid %d) serves from %s", holder, paths.state);
  }
  io->checkpoint("lock");
  s->record = OpenStateFile(dfd, paths.state, kRecordFile);
  close(dfd);
  const ssize_t n = pread(s->record, s->recorded, sizeof s->recorded, 0);
  s->recorded_length = n > 0 ? static_cast<size_t>(n) : 0;
  io->checkpoint("record");

  if (!io->prepare(paths)) Die("no port space");
  unsigned given = 0;
  const Settings settings = ReadSettings(&given);
  s->board.on_time_ms = settings.on_time_ms;
  s->board.kick = settings.kick;
  s->client_idle_ms = settings.client_idle_ms;
  if (!(given & kKickPinsKey) && s->mode == Mode::kServe) {
    dprintf(STDERR_FILENO,
            "%s: no kick pins: nothing may be raised until %s= in %s names the board's "
            "(tillkick-real-board enable kr50|kr40 writes it)\n",
            kServiceName, kKickPinsName, paths.settings ? paths.settings : "the settings");
  }
  char path[PATH_MAX];
  snprintf(path, sizeof path, "%s%s", paths.sysfs, kBridgeConfig);
  s->bridge_config = open(path, O_RDONLY | O_CLOEXEC);
  if (s->bridge_config < 0) Die("%s: %s", path, strerror(errno));
  s->board.vendor_device = ReadBridge(s->bridge_config, chipset::VID);
  s->board.gpio_base_reg = ReadBridge(s->bridge_config, chipset::GPIOBASE);
  s->control = ReadBridge(s->bridge_config, chipset::GC);
  s->window = ServedWindow(s->board.vendor_device, s->board.gpio_base_reg);
  if (chipset::IsIntelBridge(s->board.vendor_device) && s->window.Empty() &&
      !chipset::GpioWindow(s->board.gpio_base_reg).Empty()) {
    dprintf(STDERR_FILENO,
            "%s: GPIOBASE 0x%08X puts the GPIO window below 0x%X, on the legacy ports: no "
            "GPIO window\n",
            kServiceName, s->board.gpio_base_reg, kLowestGpioBase);
  }
  if (!s->window.Empty()) OpenWindow(s->window);
  io->checkpoint("ports");
}

void SetUpServing(Setup* s) {
  io->checkpoint("lowered");
  if (s->activated == (s->listen != nullptr)) {
    Die("start it through %s, or as root with --listen PATH", kSocketUnit);
  }
  if (s->activated) CheckActivation(listen_fds_seen);
  s->listener = s->activated ? kActivatedFd : Listen(s->listen);
  fcntl(s->listener, F_SETFL, fcntl(s->listener, F_GETFL) | O_NONBLOCK);
  s->signals = SignalChannel();
  setsid();  // out of a terminal's job control when started by hand
  s->io.refuse(s->io.paths);
  Drop();
  if (chdir("/") != 0) Die("chdir: %s", strerror(errno));
}

}  // namespace portd
