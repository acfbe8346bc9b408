#include "framework/fltk/display.h"

#include <FL/Fl.H>
#include <FL/x.H>
#include <X11/Xlib.h>

#include <clocale>
#include <cstdio>
#include <utility>

namespace vcl::fltk {

namespace {

std::function<void()> g_lost;

int OnIoError(Display*) {
  if (g_lost) std::exchange(g_lost, nullptr)();
  return 0;  // Xlib ends the process with status 1 when this returns
}

// A request the server refused (a window that is already gone) is no reason to end.
int OnProtocolError(Display* display, XErrorEvent* e) {
  char text[128] = "";
  XGetErrorText(display, e->error_code, text, sizeof text);
  std::fprintf(stderr, "X error: %s (request %d)\n", text, e->request_code);
  return 0;
}

}  // namespace

bool OpenDisplay(std::function<void()> lost) {
  if (fl_display) return true;
  // What FLTK's own opening does first.
  std::setlocale(LC_CTYPE, "");
  XSetLocaleModifiers("@im=");
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "cannot open display \"%s\"\n", XDisplayName(nullptr));
    return false;
  }
  fl_open_display(display);
  g_lost = std::move(lost);
  XSetIOErrorHandler(OnIoError);
  XSetErrorHandler(OnProtocolError);
  return true;
}

}  // namespace vcl::fltk
