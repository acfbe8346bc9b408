#include "framework/win32/event_loop.h"

#include <algorithm>

#include "framework/controls.h"
#include "framework/tick_rule.h"

namespace vcl::win32 {

namespace {
constexpr const char* kTimerClass = "TillKickTimers";
}

EventLoop::EventLoop(Backend& backend) : backend_(backend) {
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
  for (auto& [timer, arming] : timers_) KillTimer(window_, arming.id);
  timers_.clear();
  DestroyWindow(window_);
}

void EventLoop::Wait(const std::function<bool(HWND)>& is_button) {
  MSG msg;
  const BOOL got = GetMessageA(&msg, nullptr, 0, 0);
  if (got == 0 || got == -1) {
    // A quit message or a broken queue: nothing more will come.
    if (EventSink* sink = backend_.Sink()) sink->EndSession();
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

void EventLoop::TimerChanged(TTimer& timer) {
  Disarm(&timer);
  if (!timer.Armed()) return;
  const Clock::time_point now = Clock::now();
  const Arming arming{next_id_++, now + std::chrono::milliseconds(timer.Interval.get())};
  timers_[&timer] = arming;
  SetFor(arming.id, arming.due, now);
}

void EventLoop::Disarm(TTimer* timer) {
  auto it = timers_.find(timer);
  if (it == timers_.end()) return;
  KillTimer(window_, it->second.id);
  timers_.erase(it);
}

void EventLoop::SetFor(UINT_PTR id, Clock::time_point due, Clock::time_point now) {
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(due - now).count();
  SetTimer(window_, id, static_cast<UINT>(std::max<decltype(ms)>(ms, USER_TIMER_MINIMUM)), nullptr);
}

void EventLoop::OnTimer(UINT_PTR id) {
  auto it = std::find_if(timers_.begin(), timers_.end(),
                         [id](const auto& e) { return e.second.id == id; });
  if (it == timers_.end()) {
    KillTimer(window_, id);
    return;
  }
  TTimer& timer = *it->first;
  Arming& arming = it->second;
  Clock::time_point now = Clock::now();
  // The system's timers run on a coarse clock and may come early; the steady clock decides.
  if (arming.due - now > std::chrono::milliseconds(1)) {
    SetFor(id, arming.due, now);
    return;
  }
  now = std::max(now, arming.due);
  const Clock::duration interval = std::chrono::milliseconds(timer.Interval.get());
  arming.due = NextTickDue(arming.due, now, interval);
  // Set again before the handler runs, so that a box it opens keeps ticking. The handler
  // may disarm the timer, which ends `arming`: it is not touched after this.
  SetFor(id, arming.due, Clock::now());
  if (EventSink* sink = backend_.Sink()) sink->TimerTick(timer);
}

}  // namespace vcl::win32
