// A small UI-automation helper: starts a Windows program and works its windows from the
// outside, the way assistive tools and test scripts do, through window messages only.
//
//   uia.exe COMMAND [ARG...] ...
//
// Commands run in order; each prints what it found as one line of tab-separated key=value
// fields (kind first), so that scripts pick fields by name:
//   start EXE DIR          start EXE with DIR as its current directory
//   window MS              wait until the program shows its window: "window" line
//   controls               one "control" line per child window: class, text, place, state
//   wait-text TEXT MS      wait until a child window's text is TEXT
//   click TEXT             BM_CLICK on the button captioned TEXT
//   key TEXT return|space  that key pressed and released on the button captioned TEXT
//   box MS                 wait for a message box ("#32770"): "box" line, caption, text, icon
//   answer                 IDOK to the box found last; waits until it has gone
//   no-box MS              fails if a message box shows within MS
//   close                  WM_CLOSE to the window
//   sysclose               the system menu's Close
//   altf4                  Alt+F4 pressed on the window
//   sleep MS
//   exit MS                wait for the program to end: "exit" line with its code
// Every wait is bounded; a command that fails prints an "error" line and ends the helper
// with 1, after ending the program it started.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

PROCESS_INFORMATION g_process{};
HWND g_window = nullptr;
HWND g_box = nullptr;

[[noreturn]] void Fail(const std::string& what) {
  std::printf("error\twhat=%s\n", what.c_str());
  std::fflush(stdout);
  if (g_process.hProcess) {
    TerminateProcess(g_process.hProcess, 99);
    WaitForSingleObject(g_process.hProcess, 5000);
  }
  std::exit(1);
}

int Number(const char* text) {
  char* end = nullptr;
  const long v = std::strtol(text, &end, 10);
  if (!end || *end || v < 0) Fail(std::string("not a number: ") + text);
  return static_cast<int>(v);
}

std::string ClassOf(HWND w) {
  char name[256] = "";
  GetClassNameA(w, name, sizeof name);
  return name;
}

// WM_GETTEXT, as a screen reader reads it.
std::string TextOf(HWND w) {
  const LRESULT n = SendMessageA(w, WM_GETTEXTLENGTH, 0, 0);
  std::string text(static_cast<size_t>(n) + 1, '\0');
  const LRESULT got = SendMessageA(w, WM_GETTEXT, static_cast<WPARAM>(text.size()),
                                   reinterpret_cast<LPARAM>(text.data()));
  text.resize(static_cast<size_t>(got));
  return text;
}

// Line breaks and tabs would break the one-line records.
std::string Field(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else if (c == '\t')
      out += "\\t";
    else
      out += c;
  }
  return out;
}

// A callback of the system's: its convention, which a lambda does not have on i686.
BOOL CALLBACK CollectProgramWindow(HWND w, LPARAM data) {
  DWORD pid = 0;
  GetWindowThreadProcessId(w, &pid);
  if (pid == g_process.dwProcessId && IsWindowVisible(w)) {
    reinterpret_cast<std::vector<HWND>*>(data)->push_back(w);
  }
  return TRUE;
}

std::vector<HWND> TopLevelWindows() {
  std::vector<HWND> found;
  EnumWindows(CollectProgramWindow, reinterpret_cast<LPARAM>(&found));
  return found;
}

std::vector<HWND> Children(HWND parent) {
  std::vector<HWND> found;
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) found.push_back(c);
  return found;
}

HWND FindTop(bool box) {
  for (HWND w : TopLevelWindows()) {
    if ((ClassOf(w) == "#32770") == box) return w;
  }
  return nullptr;
}

bool Exited() { return WaitForSingleObject(g_process.hProcess, 0) == WAIT_OBJECT_0; }

template <class Done>
bool WaitFor(int ms, Done done) {
  // Elapsed time as a difference, which the 32-bit count's wrap does not disturb (XP has
  // no 64-bit count).
  const DWORD start = GetTickCount();
  for (;;) {
    if (done()) return true;
    if (GetTickCount() - start >= static_cast<DWORD>(ms)) return false;
    Sleep(10);
  }
}

void PrintWindow(HWND w) {
  RECT outer{}, client{};
  GetWindowRect(w, &outer);
  GetClientRect(w, &client);
  const LONG style = GetWindowLongA(w, GWL_STYLE);
  std::printf(
      "window\tclass=%s\ttitle=%s\tleft=%ld\ttop=%ld\tclient_width=%ld\tclient_height=%ld\t"
      "sizable=%d\tmaximize=%d\tminimize=%d\tsysmenu=%d\n",
      ClassOf(w).c_str(), Field(TextOf(w)).c_str(), outer.left, outer.top, client.right,
      client.bottom, (style & WS_THICKFRAME) != 0, (style & WS_MAXIMIZEBOX) != 0,
      (style & WS_MINIMIZEBOX) != 0, (style & WS_SYSMENU) != 0);
}

// The focus of another program's thread.
HWND GetFocusOf(HWND w) {
  GUITHREADINFO info{};
  info.cbSize = sizeof info;
  if (!GetGUIThreadInfo(GetWindowThreadProcessId(w, nullptr), &info)) return nullptr;
  return info.hwndFocus;
}

void PrintControls(HWND parent) {
  for (HWND c : Children(parent)) {
    RECT r{};
    GetWindowRect(c, &r);
    MapWindowPoints(nullptr, parent, reinterpret_cast<POINT*>(&r), 2);
    std::printf(
        "control\tid=%d\tclass=%s\ttext=%s\tleft=%ld\ttop=%ld\twidth=%ld\theight=%ld\t"
        "visible=%d\tenabled=%d\tfocus=%d\n",
        GetDlgCtrlID(c), ClassOf(c).c_str(), Field(TextOf(c)).c_str(), r.left, r.top,
        r.right - r.left, r.bottom - r.top, IsWindowVisible(c) != 0, IsWindowEnabled(c) != 0,
        c == GetFocusOf(parent));
  }
}

void PrintBox(HWND box) {
  std::string text, buttons, icon = "none";
  for (HWND c : Children(box)) {
    const std::string cls = ClassOf(c);
    const LONG style = GetWindowLongA(c, GWL_STYLE);
    if (cls == "Static" && (style & SS_TYPEMASK) == SS_ICON) {
      const auto shown = reinterpret_cast<HICON>(SendMessageA(c, STM_GETICON, 0, 0));
      icon = shown == LoadIconA(nullptr, IDI_HAND) ? "stop" : shown ? "other" : "none";
    } else if (cls == "Static") {
      if (!TextOf(c).empty()) text = TextOf(c);
    } else if (cls == "Button" && IsWindowVisible(c)) {
      if (!buttons.empty()) buttons += ',';
      buttons += TextOf(c);
    }
  }
  RECT r{};
  GetWindowRect(box, &r);
  const int screen_w = GetSystemMetrics(SM_CXSCREEN), screen_h = GetSystemMetrics(SM_CYSCREEN);
  // Centred: the box's middle within a few pixels of the screen's.
  const bool centred = std::labs((r.left + r.right) / 2 - screen_w / 2) <= 2 &&
                       std::labs((r.top + r.bottom) / 2 - screen_h / 2) <= 2;
  std::printf("box\tcaption=%s\ttext=%s\ticon=%s\tbuttons=%s\tcentred=%d\ttopmost=%d\n",
              Field(TextOf(box)).c_str(), Field(text).c_str(), icon.c_str(), buttons.c_str(),
              centred, (GetWindowLongA(box, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0);
}

HWND ButtonCaptioned(const std::string& caption) {
  if (!g_window) Fail("no window");
  for (HWND c : Children(g_window)) {
    if (ClassOf(c) == "Button" && TextOf(c) == caption) return c;
  }
  Fail("no button " + caption);
}

void Start(const char* exe, const char* dir) {
  STARTUPINFOA si{};
  si.cb = sizeof si;
  std::string command = std::string("\"") + exe + "\"";
  if (!CreateProcessA(exe, command.data(), nullptr, nullptr, FALSE, 0, nullptr, dir, &si,
                      &g_process)) {
    Fail(std::string("cannot start ") + exe);
  }
  std::printf("start\tpid=%lu\n", g_process.dwProcessId);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string cmd = argv[i];
    auto arg = [&]() -> const char* {
      if (i + 1 >= argc) Fail(cmd + " needs an argument");
      return argv[++i];
    };
    if (cmd == "start") {
      const char* exe = arg();
      Start(exe, arg());
    } else if (cmd == "window") {
      const int ms = Number(arg());
      if (!WaitFor(ms, [] { return (g_window = FindTop(false)) != nullptr || Exited(); }) ||
          !g_window) {
        Fail("no window");
      }
      PrintWindow(g_window);
    } else if (cmd == "controls") {
      if (!g_window) Fail("no window");
      PrintControls(g_window);
    } else if (cmd == "wait-text") {
      const std::string text = arg();
      const int ms = Number(arg());
      if (!g_window) Fail("no window");
      if (!WaitFor(ms, [&] {
            for (HWND c : Children(g_window)) {
              if (TextOf(c) == text) return true;
            }
            return false;
          })) {
        Fail("no text " + text);
      }
      std::printf("text\ttext=%s\n", Field(text).c_str());
    } else if (cmd == "click") {
      PostMessageA(ButtonCaptioned(arg()), BM_CLICK, 0, 0);
    } else if (cmd == "key") {
      HWND button = ButtonCaptioned(arg());
      const std::string key = arg();
      const WPARAM vk = key == "return" ? VK_RETURN : key == "space" ? VK_SPACE : 0;
      if (!vk) Fail("unknown key " + key);
      // Posted, like the keyboard's own messages, so that the program's loop sees them.
      PostMessageA(button, WM_KEYDOWN, vk, 1);
      PostMessageA(button, WM_KEYUP, vk, static_cast<LPARAM>(0xC0000001u));
    } else if (cmd == "box") {
      const int ms = Number(arg());
      if (!WaitFor(ms, [] { return (g_box = FindTop(true)) != nullptr; })) Fail("no box");
      // Its controls are made right after the dialog itself.
      WaitFor(1000, [] { return !TextOf(g_box).empty() && !Children(g_box).empty(); });
      PrintBox(g_box);
    } else if (cmd == "answer") {
      if (!g_box) Fail("no box to answer");
      PostMessageA(g_box, WM_COMMAND, IDOK, 0);
      if (!WaitFor(5000, [] { return !IsWindow(g_box) || !IsWindowVisible(g_box); })) {
        Fail("box did not close");
      }
      g_box = nullptr;
    } else if (cmd == "no-box") {
      const int ms = Number(arg());
      if (WaitFor(ms, [] { return FindTop(true) != nullptr; })) {
        PrintBox(FindTop(true));
        Fail("unexpected box");
      }
    } else if (cmd == "close") {
      if (!g_window) Fail("no window");
      PostMessageA(g_window, WM_CLOSE, 0, 0);
    } else if (cmd == "sysclose") {
      if (!g_window) Fail("no window");
      PostMessageA(g_window, WM_SYSCOMMAND, SC_CLOSE, 0);
    } else if (cmd == "altf4") {
      if (!g_window) Fail("no window");
      // Bit 29: Alt is held down.
      PostMessageA(g_window, WM_SYSKEYDOWN, VK_F4, static_cast<LPARAM>(0x20000001));
      PostMessageA(g_window, WM_SYSKEYUP, VK_F4, static_cast<LPARAM>(0xE0000001u));
    } else if (cmd == "sleep") {
      Sleep(static_cast<DWORD>(Number(arg())));
    } else if (cmd == "exit") {
      const int ms = Number(arg());
      if (WaitForSingleObject(g_process.hProcess, static_cast<DWORD>(ms)) != WAIT_OBJECT_0) {
        Fail("program still running");
      }
      DWORD code = 0;
      GetExitCodeProcess(g_process.hProcess, &code);
      std::printf("exit\tcode=%lu\n", code);
    } else {
      Fail("unknown command " + cmd);
    }
    std::fflush(stdout);
  }
  return 0;
}
