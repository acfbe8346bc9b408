#include "framework/win32/event_loop.h"

#include <algorithm>

namespace vcl::win32 {

namespace {
constexpr const char* kTimerClass = "TillKickTimers";
}

EventLoop::EventLoop(Backend& backend) : TimerDriver(backend) {
  WNDCLASSA wc{};
  wc.lpfnWndProc = WndProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = kTimerClass;
  RegisterClassA(&wc);
  // The timers cannot wait for the form's window: Timer1 is armed while the form is
  // being created, before it has one.
  window_ = CreateWindowExA(0, kTimerClass, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance,
                            nullptr);
  SetWindowLongPtrA(window_, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

EventLoop::~EventLoop() {
  DisarmAll();
  DestroyWindow(window_);
}

void EventLoop::Wait(const std::function<bool(HWND)>& is_button) {
  MSG msg;
  const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
  if (got == 0 || got == -1) {
    // A quit message or a broken queue: nothing more will come.
    if (EventSink* sink = Sink()) sink->EndSession();
    return;
  }
  if (msg.message == WM_KEYDOWN && msg.wParam == VK_RETURN && is_button(msg.hwnd)) {
    SendMessageA(msg.hwnd, BM_CLICK, 0, 0);
    return;
  }
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
}

LRESULT CALLBACK EventLoop::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_TIMER) {
    if (auto* loop = reinterpret_cast<EventLoop*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA))) {
      loop->OnTimer(static_cast<UINT_PTR>(wp));
    }
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

// Windows' timers repeat until they are killed; setting one again replaces its period.
void EventLoop::Arm(Arming& arming, Clock::duration wait) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(wait).count();
  SetTimer(window_, arming.id, static_cast<UINT>(std::max<decltype(ms)>(ms, USER_TIMER_MINIMUM)),
           nullptr);
}

void EventLoop::Disarm(Arming& arming) { KillTimer(window_, arming.id); }

void EventLoop::OnTimer(UINT_PTR id) {
  if (Arming* arming = Find(id)) {
    Elapsed(*arming);
  } else {
    KillTimer(window_, id);  // stale: its arming has ended
  }
}

}  // namespace vcl::win32
