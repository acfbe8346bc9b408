// Starts a program and reports, on one clock, when it was started, when its first
// top-level window was mapped, when something was first drawn in that window and when the
// program ended, with the resource use of its process.
//   tkrun [--override-redirect] OUT_FILE TIMEOUT_S DIR PROGRAM [ARGS...]
// OUT_FILE gets one record per event as it happens, its kind and then key=value fields
// (times in ms since the fork):
//   start pid=PID
//   mapped ms=MS window=WINDOW-ID
//   painted ms=MS
//   exit ms=MS status=STATUS user_ms=MS system_ms=MS rss_kb=MAXRSS_KB
//   timeout ms=MS
// Both watches on the root window (SubstructureNotify for the map, DAMAGE for drawing
// anywhere on the screen) are in place before the fork, so neither event can be missed.
// Without a window manager a window is viewable once mapped; mapping draws nothing, so the
// first damage inside the window is the program's first paint. --override-redirect counts
// windows that bypass the window manager too: Wine makes its unmanaged top-level windows
// so, and maps nothing else of a program's. The program runs in a
// process group of its own, which is ended on timeout or when tkrun is asked to stop.
#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

volatile sig_atomic_t child_group = 0;

void Stop(int) {
  if (child_group > 0) kill(-child_group, SIGTERM);
  _exit(4);
}

double NowMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

int IgnoreXError(Display*, XErrorEvent*) { return 0; }  // a window may vanish while asked about

double TvMs(const timeval& tv) {
  return static_cast<double>(tv.tv_sec) * 1e3 + static_cast<double>(tv.tv_usec) / 1e3;
}

// Reaps the child within `ms`; false when it is still running.
bool Reap(pid_t pid, int pidfd, int ms, int& status, rusage& ru) {
  pollfd p{pidfd, POLLIN, 0};
  if (poll(&p, 1, ms) <= 0) return false;
  return wait4(pid, &status, 0, &ru) == pid;
}

}  // namespace

int main(int argc, char** argv) {
  const bool any_map = argc > 1 && std::strcmp(argv[1], "--override-redirect") == 0;
  if (any_map) {
    --argc;
    ++argv;
  }
  if (argc < 5) {
    std::fprintf(stderr,
                 "usage: tkrun [--override-redirect] OUT_FILE TIMEOUT_S DIR PROGRAM [ARGS...]\n");
    return 2;
  }
  FILE* out = std::fopen(argv[1], "w");
  if (!out) {
    std::perror("tkrun: output file");
    return 2;
  }
  std::setvbuf(out, nullptr, _IOLBF, 0);
  const double timeout_ms = std::atof(argv[2]) * 1e3;
  const char* dir = argv[3];

  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "tkrun: cannot open display\n");
    return 2;
  }
  const int xfd = ConnectionNumber(dpy);
  fcntl(xfd, F_SETFD, FD_CLOEXEC);
  const Window root = DefaultRootWindow(dpy);
  XSetErrorHandler(IgnoreXError);
  XSelectInput(dpy, root, SubstructureNotifyMask);
  int damage_event = 0, damage_error = 0;
  if (!XDamageQueryExtension(dpy, &damage_event, &damage_error)) {
    std::fprintf(stderr, "tkrun: the X server has no DAMAGE extension\n");
    return 2;
  }
  int major = 1, minor = 1;
  XDamageQueryVersion(dpy, &major, &minor);
  XDamageCreate(dpy, root, XDamageReportRawRectangles);
  XSync(dpy, False);

  signal(SIGTERM, Stop);
  signal(SIGINT, Stop);
  const double t0 = NowMs();
  const pid_t pid = fork();
  if (pid < 0) {
    std::perror("tkrun: fork");
    return 2;
  }
  if (pid == 0) {
    setpgid(0, 0);
    if (chdir(dir) != 0) _exit(126);
    execv(argv[4], argv + 4);
    _exit(127);
  }
  setpgid(pid, pid);  // both sides, so that no signal finds the group missing
  child_group = pid;
  std::fprintf(out, "start pid=%d\n", static_cast<int>(pid));
  const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) {
    std::perror("tkrun: pidfd_open");
    kill(-pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 2;
  }

  bool mapped = false, painted = false;
  XWindowAttributes win{};
  int status = 0;
  rusage ru{};
  for (;;) {
    while (XPending(dpy) > 0) {
      XEvent ev;
      XNextEvent(dpy, &ev);
      if (!mapped && ev.type == MapNotify && ev.xmap.event == root &&
          (any_map || !ev.xmap.override_redirect)) {
        mapped = true;
        std::fprintf(out, "mapped ms=%.3f window=0x%lx\n", NowMs() - t0, ev.xmap.window);
        if (!XGetWindowAttributes(dpy, ev.xmap.window, &win)) win = {};
      }
      if (mapped && !painted && ev.type == damage_event + XDamageNotify) {
        const auto& a = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
        if (a.x < win.x + win.width && win.x < a.x + a.width && a.y < win.y + win.height &&
            win.y < a.y + a.height) {
          painted = true;
          std::fprintf(out, "painted ms=%.3f\n", NowMs() - t0);
        }
      }
    }
    const double left = timeout_ms - (NowMs() - t0);
    if (left <= 0) {
      std::fprintf(out, "timeout ms=%.3f\n", NowMs() - t0);
      kill(-pid, SIGTERM);
      if (!Reap(pid, pidfd, 2000, status, ru)) {
        kill(-pid, SIGKILL);
        waitpid(pid, nullptr, 0);
      }
      return 3;
    }
    pollfd fds[2] = {{xfd, POLLIN, 0}, {pidfd, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left) + 1) < 0) continue;
    if (fds[1].revents & POLLIN) {
      const double end = NowMs() - t0;
      if (wait4(pid, &status, 0, &ru) != pid) return 2;
      // A map that arrived with the exit still counts.
      while (!mapped && XPending(dpy) > 0) {
        XEvent ev;
        XNextEvent(dpy, &ev);
        if (ev.type == MapNotify && ev.xmap.event == root &&
            (any_map || !ev.xmap.override_redirect)) {
          mapped = true;
          std::fprintf(out, "mapped ms=%.3f window=0x%lx\n", end, ev.xmap.window);
        }
      }
      const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      std::fprintf(out, "exit ms=%.3f status=%d user_ms=%.3f system_ms=%.3f rss_kb=%ld\n", end,
                   code, TvMs(ru.ru_utime), TvMs(ru.ru_stime), ru.ru_maxrss);
      XCloseDisplay(dpy);
      return 0;
    }
    if (fds[0].revents & (POLLERR | POLLHUP)) {
      std::fprintf(stderr, "tkrun: lost the display\n");
      kill(-pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return 2;
    }
  }
}
