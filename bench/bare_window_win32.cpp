// The yardstick for exec-to-window of the Windows programs: a Win32 window of the
// program's frame and client size (a fixed single border, system menu and minimise button,
// 363x114) with nothing in it, built and linked as the programs are. With the argument
// "text" it also draws one line in the program's main face; with "timer" it takes a timer
// message every 200 ms and does nothing with it, which is what the poll costs under the
// window system before the program does any work. It ends when asked to close.
#include <windows.h>

#include <cstring>

namespace {

HFONT face = nullptr;  // only with "text"

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_PAINT: {
      PAINTSTRUCT ps;
      HDC dc = BeginPaint(hwnd, &ps);
      if (face) {
        HGDIOBJ old = SelectObject(dc, face);
        SetBkMode(dc, TRANSPARENT);
        TextOutA(dc, 8, 56, "Draw Close", 10);
        SelectObject(dc, old);
      }
      EndPaint(hwnd, &ps);
      return 0;
    }
    case WM_TIMER:
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    default:
      return DefWindowProcA(hwnd, msg, wp, lp);
  }
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR cmd, int) {
  const bool with_timer = cmd && std::strcmp(cmd, "timer") == 0;
  if (cmd && std::strcmp(cmd, "text") == 0) {
    face = CreateFontA(-11, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET,
                       OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                       DEFAULT_PITCH | FF_DONTCARE, "MS Sans Serif");
  }
  WNDCLASSA wc{};
  wc.lpfnWndProc = WndProc;
  wc.hInstance = instance;
  wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  wc.lpszClassName = "TBareWindow";
  RegisterClassA(&wc);
  const DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | WS_CLIPCHILDREN;
  RECT r{0, 0, 363, 114};
  AdjustWindowRectEx(&r, style, FALSE, 0);
  HWND hwnd = CreateWindowExA(0, wc.lpszClassName, "Bare window", style, 228, 143, r.right - r.left,
                              r.bottom - r.top, nullptr, nullptr, instance, nullptr);
  if (!hwnd) return 1;
  if (with_timer) SetTimer(hwnd, 1, 200, nullptr);
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
  MSG m;
  while (GetMessageA(&m, nullptr, 0, 0) > 0) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
  if (face) DeleteObject(face);
  return static_cast<int>(m.wParam);
}
