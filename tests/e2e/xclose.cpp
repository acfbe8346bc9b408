// Asks a top-level window to close, as a window manager's close button does, so that
// the end-to-end tests can close the program on a bare X server.
//   xclose WINDOW-ID [COUNT]
// COUNT requests go out together, so that the program reads them in one batch, as when a
// user clicks the close button again on a window that is busy.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>

namespace {
// A program that took the first request may be gone, window and all, before the server
// handles the next: that is the outcome being tested, not an error.
int IgnoreBadWindow(Display*, XErrorEvent* e) {
  if (e->error_code == BadWindow) return 0;
  std::fprintf(stderr, "xclose: X error %d\n", e->error_code);
  std::exit(1);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::fprintf(stderr, "usage: xclose WINDOW-ID [COUNT]\n");
    return 2;
  }
  Display* dpy = XOpenDisplay(nullptr);
  if (!dpy) {
    std::fprintf(stderr, "xclose: cannot open display\n");
    return 1;
  }
  XSetErrorHandler(IgnoreBadWindow);
  const Window w = std::strtoul(argv[1], nullptr, 0);
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(dpy, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  const long count = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 1;
  for (long i = 0; i < count; ++i) XSendEvent(dpy, w, False, NoEventMask, &ev);
  XSync(dpy, False);
  XCloseDisplay(dpy);
  return 0;
}
