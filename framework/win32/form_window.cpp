#include "framework/win32/form_window.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

#include "framework/forms.h"

namespace vcl::win32 {

namespace {

HINSTANCE Instance() { return GetModuleHandleA(nullptr); }

// A single fixed border unless the layout asks for a sizeable one; the title bar's buttons
// as the layout lists them.
DWORD FrameStyle(const TForm& form) {
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  if (form.BorderStyle == TFormBorderStyle::bsSizeable) style |= WS_THICKFRAME;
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
  while (!forms_.empty()) Destroyed(*forms_.begin()->first);
  if (icon_) DestroyIcon(icon_);
}

void FormWindows::Show(TForm& form) {
  View& view = Realise(form);
  Sync(view);
  ShowWindow(view.hwnd, SW_SHOW);
  UpdateWindow(view.hwnd);
}

void FormWindows::Hide(TForm& form) {
  auto it = forms_.find(&form);
  if (it != forms_.end()) ShowWindow(it->second->hwnd, SW_HIDE);
}

void FormWindows::Changed(TControl& control) {
  if (control.Kind() == ControlKind::Form) {
    auto it = forms_.find(static_cast<TForm*>(&control));
    if (it != forms_.end()) Sync(*it->second);
    return;
  }
  auto it = children_.find(&control);
  if (it != children_.end()) Sync(*it->second->view);
}

void FormWindows::Destroyed(TForm& form) {
  auto it = forms_.find(&form);
  if (it == forms_.end()) return;
  View& view = *it->second;
  for (auto& child : view.children) children_.erase(child->control);
  // No message reaches the view once it is gone.
  SetWindowLongPtrA(view.hwnd, GWLP_USERDATA, 0);
  DestroyWindow(view.hwnd);
  forms_.erase(it);
}

bool FormWindows::IsButton(HWND hwnd) const {
  for (const auto& [control, child] : children_) {
    if (child->hwnd == hwnd) {
      return control->Kind() == ControlKind::Button || control->Kind() == ControlKind::BitBtn;
    }
  }
  return false;
}

HICON FormWindows::Icon() {
  if (!icon_) {
    EventSink* sink = backend_.Sink();
    if (const TIcon* i = sink ? sink->WindowIcon() : nullptr) icon_ = MakeIcon(*i);
  }
  return icon_;
}

FormWindows::View& FormWindows::Realise(TForm& form) {
  auto& slot = forms_[&form];
  if (slot) return *slot;
  slot = std::make_unique<View>();
  View& view = *slot;
  view.windows = this;
  view.form = &form;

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
  const SIZE frame = FrameSize(nullptr, style, s.Px(form.ClientWidth), s.Px(form.ClientHeight));
  view.hwnd = CreateWindowExA(0, cls.c_str(), form.Caption.get().c_str(), style, form.Left,
                              form.Top, frame.cx, frame.cy, nullptr, nullptr, Instance(), &view);
  if (HICON icon = Icon()) {
    SendMessageA(view.hwnd, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(icon));
    SendMessageA(view.hwnd, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(icon));
  }

  int id = 0;
  for (TControl* c : form.Controls()) {
    ++id;  // creation order, so that tools can tell the controls apart
    const char* kind = nullptr;
    DWORD st = WS_CHILD | WS_CLIPSIBLINGS;
    DWORD ex = 0;
    switch (c->Kind()) {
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
        if (static_cast<TMemo*>(c)->ScrollBars == TScrollStyle::ssBoth) {
          st |= WS_VSCROLL | WS_HSCROLL;
        }
        ex |= WS_EX_CLIENTEDGE;
        break;
      case ControlKind::Form:
      case ControlKind::Timer:
        continue;
    }
    auto child = std::make_unique<Child>();
    child->view = &view;
    child->control = c;
    const DeviceRect b = s.Bounds(*c);
    child->hwnd =
        CreateWindowExA(ex, kind, "", st, b.x, b.y, b.w, b.h, view.hwnd,
                        reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), Instance(), nullptr);
    // Where controls overlap, a later one paints over an earlier one, as in the layout.
    SetWindowPos(child->hwnd, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    children_[c] = child.get();
    view.children.push_back(std::move(child));
  }
  Sync(view);
  return view;
}

void FormWindows::Sync(View& view) {
  TForm& form = *view.form;
  const Scaling s = form.Scale();

  FormApplied fa;
  fa.title = form.Caption.get();
  fa.bg = ColorOf(form.Color);
  fa.x = form.Left;
  fa.y = form.Top;
  fa.w = s.Px(form.ClientWidth);
  fa.h = s.Px(form.ClientHeight);
  fa.enabled = form.Enabled;
  const std::optional<FormApplied> was = view.applied;
  bool changed = false;
  if (!was || !(*was == fa)) {
    changed = true;
    view.applied = fa;
    if (!was || was->title != fa.title) SetWindowTextA(view.hwnd, fa.title.c_str());
    if (was && was->bg != fa.bg) InvalidateRect(view.hwnd, nullptr, TRUE);
    if (!was || was->x != fa.x || was->y != fa.y || was->w != fa.w || was->h != fa.h) {
      const SIZE frame = FrameSize(view.hwnd, FrameStyle(form), fa.w, fa.h);
      SetWindowPos(view.hwnd, nullptr, fa.x, fa.y, frame.cx, frame.cy,
                   SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (!was || was->enabled != fa.enabled) EnableWindow(view.hwnd, fa.enabled);
  }

  for (auto& cp : view.children) {
    Child& child = *cp;
    TControl& c = *child.control;
    const TFont& font = c.Font.get();
    Applied a;
    a.rect = s.Bounds(c);
    a.font = gdi_.Font(font, s.FontPx(font));
    a.fg = ColorOf(font.Color);
    a.bg = ColorOf(c.Color);
    a.visible = c.Visible;
    a.enabled = c.Enabled;
    switch (c.Kind()) {
      case ControlKind::Memo:
        a.text = static_cast<TMemo&>(c).Lines.Text();
        break;
      case ControlKind::Image:
        a.picture = static_cast<TImage&>(c).Picture;
        break;
      default:
        a.text = c.Caption.get();  // accelerator marks and all: the control shows them
        break;
    }
    if (child.applied && *child.applied == a) continue;
    changed = true;
    Apply(child, a);
  }
  // Only a change can take the focus away (a control disabled or hidden); the poll sets
  // captions to what they are on every tick, and asking the window system where the focus
  // is costs a round trip to it each time.
  if (changed && GetActiveWindow() == view.hwnd) Focus(view);
}

void FormWindows::Apply(Child& child, const Applied& a) {
  const std::optional<Applied> was = child.applied;
  child.applied = a;  // the messages below may paint at once, from what is applied
  HWND w = child.hwnd;
  if (!was || !(was->rect == a.rect)) MoveWindow(w, a.rect.x, a.rect.y, a.rect.w, a.rect.h, TRUE);
  if (!was || was->font != a.font) {
    SendMessageA(w, WM_SETFONT, reinterpret_cast<WPARAM>(a.font), TRUE);
  }
  if (!was || was->picture != a.picture) {
    child.picture = a.picture ? MakeDib(*a.picture) : Dib{};
  }
  if (!was || was->text != a.text) SetWindowTextA(w, a.text.c_str());
  if (was && (was->fg != a.fg || was->bg != a.bg || was->picture != a.picture)) {
    InvalidateRect(w, nullptr, TRUE);
  }
  if (!was || was->enabled != a.enabled) EnableWindow(w, a.enabled);
  if (!was || was->visible != a.visible) ShowWindow(w, a.visible ? SW_SHOWNA : SW_HIDE);
}

void FormWindows::Focus(View& view) {
  const HWND focus = GetFocus();
  std::vector<const Child*> candidates;
  for (const auto& child : view.children) {
    const TControl& c = *child->control;
    if (c.TabOrder < 0 || !c.Enabled || !c.Visible) continue;
    if (child->hwnd == focus) return;  // it has the focus already
    candidates.push_back(child.get());
  }
  if (candidates.empty()) return;
  const Child* first = *std::min_element(
      candidates.begin(), candidates.end(),
      [](const Child* a, const Child* b) { return a->control->TabOrder < b->control->TabOrder; });
  SetFocus(first->hwnd);
}

FormWindows::Child* FormWindows::ChildOf(View& view, HWND hwnd) const {
  for (auto& child : view.children) {
    if (child->hwnd == hwnd) return child.get();
  }
  return nullptr;
}

void FormWindows::Draw(const Child& child, const DRAWITEMSTRUCT& item) {
  const Applied& a = *child.applied;
  FillRect(item.hDC, &item.rcItem, gdi_.Brush(a.bg));
  if (child.picture.Empty()) return;
  // At its own size (scaled with the layout) from the top-left corner; the control's
  // device context cuts it off at the control.
  const BITMAPINFOHEADER& bh = child.picture.info.bmiHeader;
  const double f = child.view->form->Scale().Factor();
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
  auto* view = reinterpret_cast<View*>(GetWindowLongPtrA(hwnd, GWLP_USERDATA));
  // Until CreateWindowExA has returned, the view does not know its window yet.
  if (!view || view->hwnd != hwnd) return DefWindowProcA(hwnd, msg, wp, lp);
  return view->windows->Handle(*view, msg, wp, lp);
}

LRESULT FormWindows::Handle(View& view, UINT msg, WPARAM wp, LPARAM lp) {
  EventSink* sink = backend_.Sink();
  switch (msg) {
    case WM_CLOSE:
      // The close button, the system menu, Alt+F4 and WM_CLOSE from outside all come here;
      // the framework decides, and the window stays until the form goes.
      if (sink) sink->CloseRequest(*view.form);
      return 0;
    case WM_QUERYENDSESSION:
      return TRUE;
    case WM_ENDSESSION:
      // The process may end as soon as this returns: the close happens in here. A pulse
      // is never cut short, since this message waits behind it.
      if (wp && sink) sink->EndSession();
      return 0;
    case WM_COMMAND:
      if (HIWORD(wp) == BN_CLICKED) {
        Child* child = ChildOf(view, reinterpret_cast<HWND>(lp));
        if (child && sink &&
            (child->control->Kind() == ControlKind::Button ||
             child->control->Kind() == ControlKind::BitBtn)) {
          sink->UserClick(static_cast<TButton&>(*child->control));
        }
        return 0;
      }
      break;
    case WM_CTLCOLORSTATIC:
    case WM_CTLCOLOREDIT: {
      Child* child = ChildOf(view, reinterpret_cast<HWND>(lp));
      if (!child || !child->applied) break;
      const auto dc = reinterpret_cast<HDC>(wp);
      SetTextColor(dc, child->applied->fg);
      SetBkColor(dc, child->applied->bg);
      return reinterpret_cast<LRESULT>(gdi_.Brush(child->applied->bg));
    }
    case WM_DRAWITEM: {
      const auto& item = *reinterpret_cast<const DRAWITEMSTRUCT*>(lp);
      Child* child = ChildOf(view, item.hwndItem);
      if (child && child->applied) Draw(*child, item);
      return TRUE;
    }
    case WM_ERASEBKGND: {
      RECT r;
      GetClientRect(view.hwnd, &r);
      FillRect(reinterpret_cast<HDC>(wp), &r,
               gdi_.Brush(view.applied ? view.applied->bg : ColorOf(view.form->Color)));
      return 1;
    }
    case WM_ACTIVATE:
      if (LOWORD(wp) != WA_INACTIVE) Focus(view);
      return 0;
    case WM_SETFOCUS:
      Focus(view);
      return 0;
    default:
      break;
  }
  return DefWindowProcA(view.hwnd, msg, wp, lp);
}

}  // namespace vcl::win32
