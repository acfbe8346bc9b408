#include "framework/win32/form_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "framework/forms.h"

namespace vcl::win32 {

namespace {

HINSTANCE Instance() { return GetModuleHandleA(nullptr); }

// A single fixed border; the title bar's buttons as the layout lists them.
DWORD FrameStyle(const TForm& form) {
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  if (form.BorderIconMinimize) style |= WS_MINIMIZEBOX;
  if (form.BorderIconMaximize) style |= WS_MAXIMIZEBOX;
  return style;
}

// The outer frame for a client area of w x h: the layout's position is the frame's.
SIZE FrameSize(HWND hwnd, DWORD style, int w, int h) {
  RECT r{0, 0, w, h};
  AdjustWindowRectEx(&r, style, FALSE,
                     hwnd ? static_cast<DWORD>(GetWindowLongA(hwnd, GWL_EXSTYLE)) : 0);
  return {r.right - r.left, r.bottom - r.top};
}

// The VCL's window class names: the form's class, "T" and its name.
std::string WindowClass(const TForm& form) { return "T" + form.Name; }

}  // namespace

FormWindows::~FormWindows() {
  DiscardAll();
  if (icon_) DestroyIcon(icon_);
}

bool FormWindows::IsButton(HWND hwnd) const {
  for (const auto& [form, window] : Windows()) {
    if (const Child* child = ChildOf(static_cast<const Frame&>(*window), hwnd)) {
      return FormDriver::IsButton(child->control);
    }
  }
  return false;
}

HICON FormWindows::Icon() {
  if (!icon_) {
    if (const TIcon* i = WindowIcon()) icon_ = MakeIcon(*i);
  }
  return icon_;
}

std::unique_ptr<FormDriver::Window> FormWindows::NewWindow(TForm& form) {
  auto frame = std::make_unique<Frame>(*this, form);
  frame->bg = ColorOf(form.Color);
  const std::string cls = WindowClass(form);
  WNDCLASSA wc{};
  if (!GetClassInfoA(Instance(), cls.c_str(), &wc)) {
    wc = {};
    wc.lpfnWndProc = WndProc;
    wc.hInstance = Instance();
    wc.hCursor = LoadCursorA(nullptr, reinterpret_cast<LPCSTR>(IDC_ARROW));
    wc.hIcon = Icon();  // the program's icon in the title bar and the task bar
    wc.lpszClassName = cls.c_str();
    RegisterClassA(&wc);
  }
  const Scaling s = form.Scale();
  const DWORD style = FrameStyle(form);
  const SIZE size = FrameSize(nullptr, style, s.Px(form.ClientWidth), s.Px(form.ClientHeight));
  frame->hwnd = CreateWindowExA(0, cls.c_str(), form.Caption.get().c_str(), style, form.Left,
                                form.Top, size.cx, size.cy, nullptr, nullptr, Instance(),
                                static_cast<Window*>(frame.get()));
  if (HICON icon = Icon()) {
    SendMessageA(frame->hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageA(frame->hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }
  return frame;
}

std::unique_ptr<FormDriver::Widget> FormWindows::NewWidget(Window& window, TControl& c,
                                                           const DeviceRect& b) {
  const char* kind = nullptr;
  DWORD st = WS_CHILD | WS_CLIPSIBLINGS;
  DWORD ex = 0;
  switch (c.Kind()) {
    case ControlKind::Label:
      kind = "STATIC";
      st |= SS_LEFTNOWORDWRAP;
      break;
    case ControlKind::Image:
      kind = "STATIC";
      st |= SS_OWNERDRAW;
      break;
    case ControlKind::BitBtn:
    case ControlKind::Button:
      kind = "BUTTON";
      st |= BS_PUSHBUTTON | WS_TABSTOP;
      break;
    case ControlKind::Memo:
      kind = "EDIT";
      st |= ES_MULTILINE | ES_AUTOVSCROLL | ES_AUTOHSCROLL | WS_TABSTOP;
      if (static_cast<TMemo&>(c).ScrollBars == TScrollStyle::ssBoth) st |= WS_VSCROLL | WS_HSCROLL;
      ex |= WS_EX_CLIENTEDGE;
      break;
    case ControlKind::Form:
    case ControlKind::Timer:
      return nullptr;
  }
  // Numbered in creation order, so that tools can tell the controls apart.
  const auto id = static_cast<INT_PTR>(window.widgets.size() + 1);
  auto child = std::make_unique<Child>(window, c);
  child->hwnd =
      CreateWindowExA(ex, kind, "", st, b.x, b.y, b.w, b.h, static_cast<Frame&>(window).hwnd,
                      reinterpret_cast<HMENU>(id), Instance(), nullptr);
  // Where controls overlap, a later one paints over an earlier one, as in the layout.
  SetWindowPos(child->hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
  return child;
}

void FormWindows::ApplyWindow(Window& window, const WindowChanges& changes) {
  auto& frame = static_cast<Frame&>(window);
  const WindowState& now = *window.shown;
  frame.bg = ColorOf(now.color);
  if (changes.caption) SetWindowTextA(frame.hwnd, now.caption.c_str());
  if (!changes.first && changes.color) InvalidateRect(frame.hwnd, nullptr, TRUE);
  if (changes.bounds) {
    const SIZE size = FrameSize(frame.hwnd, FrameStyle(window.form), now.width, now.height);
    SetWindowPos(frame.hwnd, nullptr, now.left, now.top, size.cx, size.cy,
                 SWP_NOZORDER | SWP_NOACTIVATE);
  }
  if (changes.enabled) EnableWindow(frame.hwnd, now.enabled);
}

void FormWindows::ApplyWidget(Widget& widget, const WidgetChanges& changes) {
  auto& child = static_cast<Child&>(widget);
  const WidgetState& a = *widget.shown;
  child.fg = ColorOf(a.font.Color);
  child.bg = ColorOf(a.color);
  HWND w = child.hwnd;
  if (changes.bounds) MoveWindow(w, a.rect.x, a.rect.y, a.rect.w, a.rect.h, TRUE);
  if (changes.font) {
    SendMessageA(w, WM_SETFONT, reinterpret_cast<WPARAM>(gdi_.Font(a.font, a.font_px)), TRUE);
  }
  if (changes.picture) child.picture = a.picture ? MakeDib(*a.picture) : Dib{};
  // Accelerator marks and all: the control shows them.
  if (changes.text) SetWindowTextA(w, a.text.c_str());
  if (!changes.first && (changes.colors || changes.picture)) InvalidateRect(w, nullptr, TRUE);
  if (changes.enabled) EnableWindow(w, a.enabled);
  if (changes.visible) ShowWindow(w, a.visible ? SW_SHOWNA : SW_HIDE);
}

// Only a change can take the focus away (a control disabled or hidden); the poll sets
// captions to what they are on every tick, and asking the window system where the focus
// is costs a round trip to it each time.
void FormWindows::Applied(Window& window) {
  auto& frame = static_cast<Frame&>(window);
  if (GetActiveWindow() == frame.hwnd) Focus(frame);
}

void FormWindows::Present(Window& window) {
  HWND hwnd = static_cast<Frame&>(window).hwnd;
  ShowWindow(hwnd, SW_SHOW);
  UpdateWindow(hwnd);
}

void FormWindows::Discard(Window& window) {
  HWND hwnd = static_cast<Frame&>(window).hwnd;
  // No message reaches the window's record once it is gone.
  SetWindowLongPtrA(hwnd, GWLP_USERDATA, 0);
  DestroyWindow(hwnd);
}

void FormWindows::Focus(Frame& frame) {
  const HWND focus = GetFocus();
  std::vector<const Child*> candidates;
  for (const auto& widget : frame.widgets) {
    const auto& child = static_cast<const Child&>(*widget);
    const TControl& c = child.control;
    if (c.TabOrder < 0 || !c.Enabled || !c.Visible) continue;
    if (child.hwnd == focus) return;  // it has the focus already
    candidates.push_back(&child);
  }
  if (candidates.empty()) return;
  const Child* first = *std::min_element(
      candidates.begin(), candidates.end(),
      [](const Child* a, const Child* b) { return a->control.TabOrder < b->control.TabOrder; });
  SetFocus(first->hwnd);
}

FormWindows::Child* FormWindows::ChildOf(const Frame& frame, HWND hwnd) {
  for (const auto& widget : frame.widgets) {
    auto& child = static_cast<Child&>(*widget);
    if (child.hwnd == hwnd) return &child;
  }
  return nullptr;
}

void FormWindows::Draw(const Child& child, const DRAWITEMSTRUCT& item) {
  FillRect(item.hDC, &item.rcItem, gdi_.Brush(child.bg));
  if (child.picture.Empty()) return;
  // At its own size (scaled with the layout) from the top-left corner; the control's
  // device context cuts it off at the control.
  const BITMAPINFOHEADER& bh = child.picture.info.bmiHeader;
  const double f = child.window.form.Scale().Factor();
  SetStretchBltMode(item.hDC, COLORONCOLOR);
  StretchDIBits(item.hDC, 0, 0, static_cast<int>(std::lround(bh.biWidth * f)),
                static_cast<int>(std::lround(bh.biHeight * f)), 0, 0, bh.biWidth, bh.biHeight,
                child.picture.bits.data(), &child.picture.info, DIB_RGB_COLORS, SRCCOPY);
}

LRESULT CALLBACK FormWindows::WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_NCCREATE) {
    const auto* cs = reinterpret_cast<const CREATESTRUCTA*>(lp);
    SetWindowLongPtrA(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  auto* window = reinterpret_cast<Window*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  auto* frame = static_cast<Frame*>(window);
  // Until CreateWindowExA has returned, the record does not know its window yet.
  if (!frame || frame->hwnd != hwnd) return DefWindowProcA(hwnd, msg, wp, lp);
  return static_cast<FormWindows&>(frame->driver).Handle(*frame, msg, wp, lp);
}

LRESULT FormWindows::Handle(Frame& frame, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_CLOSE:
      // The close button, the system menu, Alt+F4 and WM_CLOSE from outside all come here;
      // the framework decides, and the window stays until the form goes.
      CloseRequested(frame);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The process may end as soon as this returns: the close happens in here. A pulse
      // is never cut short, since this message waits behind it.
      if (EventSink* sink = Sink(); wp && sink) sink->EndSession();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED) {
        if (Child* child = ChildOf(frame, reinterpret_cast<HWND>(lp))) Clicked(*child);
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
      Child* child = ChildOf(frame, reinterpret_cast<HWND>(lp));
      if (!child || !child->shown) break;
      const auto dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, child->fg);
      SetBkColor(dc, child->bg);
      return reinterpret_cast<LRESULT>(gdi_.Brush(child->bg));
    }
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      Child* child = ChildOf(frame, item.hwndItem);
      if (child && child->shown) Draw(*child, item);
      return TRUE;
    }
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(frame.hwnd, &r);
      FillRect(reinterpret_cast<HDC>(wp), &r, gdi_.Brush(frame.bg));
      return 1;
    }
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE) Focus(frame);
      return 0;
    case WM_SETFOCUS:
      Focus(frame);
      return 0;
    default:
      break;
  }
  return DefWindowProcA(frame.hwnd, msg, wp, lp);
}

}  // namespace vcl::win32
