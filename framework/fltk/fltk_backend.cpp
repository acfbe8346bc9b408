#include "framework/fltk/fltk_backend.h"

#include <FL/Enumerations.H>
#include <FL/Fl.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Multiline_Output.H>
#include <FL/Fl_RGB_Image.H>
#include <FL/Fl_Widget.H>
#include <FL/fl_draw.H>
#include <FL/x.H>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "framework/application.h"
#include "framework/codepage.h"
#include "framework/controls.h"
#include "framework/forms.h"

namespace vcl {

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kWindowClass = "TillKick";
constexpr const char* kBoxClass = "TillKickBox";

constexpr uchar kFace[3] = {240, 240, 240};  // button face, as on current Windows

Fl_Color ToFl(TColor c) {
  if (IsSystemColor(c)) {
    switch (c & 0xFF) {
      case 5:  // window background
        return fl_rgb_color(255, 255, 255);
      case 8:   // window text
      case 18:  // button text
        return fl_rgb_color(0, 0, 0);
      case 16:  // button shadow
        return fl_rgb_color(160, 160, 160);
      default:  // button face and the rest of the 3D colours
        return fl_rgb_color(kFace[0], kFace[1], kFace[2]);
    }
  }
  return fl_rgb_color(RedOf(c), GreenOf(c), BlueOf(c));
}

// The layout names Windows fonts; these are their metric-compatible stand-ins.
struct Face {
  std::string family;
  bool bold;
};

Face MapFont(const std::string& name, bool bold) {
  if (name == "MS Sans Serif" || name == "Microsoft Sans Serif" || name == "Arial" ||
      name == "Tahoma") {
    return {"Liberation Sans", bold};
  }
  // The small bitmap serif face is far narrower than any scalable serif here; the narrow
  // sans keeps the version text inside its label.
  if (name == "MS Serif") return {"Liberation Sans Narrow", bold};
  if (name == "Times New Roman") return {"Liberation Serif", bold};
  if (name == "Arial Black") return {"Liberation Sans", true};
  if (name == "Courier New" || name == "Courier") return {"Liberation Mono", bold};
  return {name, bold};
}

class FontTable {
 public:
  Fl_Font Get(const std::string& name, bool bold) {
    const Face face = MapFont(name, bold);
    // Xft font names: the first character is the style, ' ' plain and 'B' bold.
    std::string xft = (face.bold ? "B" : " ") + face.family;
    auto it = fonts_.find(xft);
    if (it != fonts_.end()) return it->second;
    names_.push_back(xft);  // FLTK keeps the pointer, so the text must stay put
    const Fl_Font id = FL_FREE_FONT + static_cast<Fl_Font>(fonts_.size());
    Fl::set_font(id, names_.back().c_str());
    fonts_.emplace(xft, id);
    return id;
  }

 private:
  std::deque<std::string> names_;
  std::map<std::string, Fl_Font> fonts_;
};

std::string WithoutCR(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c != '\r') out += c;
  }
  return out;
}

// What a caption shows: '&' marks an accelerator and "&&" is a plain '&'.
std::string Shown(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '&' && i + 1 < s.size()) ++i;
    out += s[i];
  }
  return out;
}

// Opaque text at the top-left, as a label paints it; drawn without symbol parsing and
// without clipping, so that a wider stand-in font does not cut the text off.
class TextWidget : public Fl_Widget {
 public:
  TextWidget(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  std::string text;
  Fl_Font face = FL_HELVETICA;
  int size = 11;
  Fl_Color fg = FL_BLACK;
  Fl_Color bg = FL_BACKGROUND_COLOR;
  Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP;

 protected:
  void draw() override {
    fl_color(bg);
    fl_rectf(x(), y(), w(), h());
    fl_font(face, size);
    fl_color(active_r() ? fg : fl_inactive(fg));
    fl_draw(text.c_str(), x(), y(), w(), h(), align, nullptr, 0);
  }
};

// A picture drawn at its own size (scaled with the layout) from the top-left corner, cut
// off at the box.
class PictureWidget : public Fl_Widget {
 public:
  PictureWidget(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}
  void SetPicture(const TBitmap* picture, double scale) {
    image_.reset();
    pixels_.clear();
    if (!picture || picture->Width <= 0 || picture->Height <= 0) return;
    const size_t n = static_cast<size_t>(picture->Width) * static_cast<size_t>(picture->Height) * 3;
    if (picture->Pixels.size() < n) return;
    pixels_.assign(picture->Pixels.begin(),
                   picture->Pixels.begin() + static_cast<std::ptrdiff_t>(n));
    image_ = std::make_unique<Fl_RGB_Image>(pixels_.data(), picture->Width, picture->Height, 3);
    if (scale != 1.0) {
      const int w = static_cast<int>(std::lround(picture->Width * scale));
      const int h = static_cast<int>(std::lround(picture->Height * scale));
      image_.reset(static_cast<Fl_RGB_Image*>(image_->copy(w, h)));
    }
  }

 protected:
  void draw() override {
    if (!image_) return;
    fl_push_clip(x(), y(), w(), h());
    image_->draw(x(), y());
    fl_pop_clip();
  }

 private:
  std::vector<uchar> pixels_;
  std::unique_ptr<Fl_RGB_Image> image_;
};

// A push button drawn the Windows way: a disabled one keeps its frame and shows its
// caption embossed; the caption is plain text, never FLTK symbols.
class PushButton : public Fl_Button {
 public:
  PushButton(int x, int y, int w, int h) : Fl_Button(x, y, w, h) {}
  std::string text;

 protected:
  void draw() override {
    const bool down = value() != 0;
    // fl_draw_box, unlike draw_box, does not grey the frame of an inactive widget.
    fl_draw_box(down ? FL_DOWN_BOX : FL_UP_BOX, x(), y(), w(), h(), color());
    fl_font(labelfont(), labelsize());
    const int d = down ? 1 : 0;
    const Fl_Align centre = FL_ALIGN_CENTER;
    if (active_r()) {
      fl_color(labelcolor());
      fl_draw(text.c_str(), x() + d, y() + d, w(), h(), centre, nullptr, 0);
    } else {
      fl_color(FL_WHITE);
      fl_draw(text.c_str(), x() + 1, y() + 1, w(), h(), centre, nullptr, 0);
      fl_color(fl_rgb_color(160, 160, 160));
      fl_draw(text.c_str(), x(), y(), w(), h(), centre, nullptr, 0);
    }
    if (Fl::focus() == this) draw_focus();
  }
};

// The answer of a box: Return and keypad Enter press it from anywhere in the box.
class DefaultButton : public Fl_Button {
 public:
  DefaultButton(int x, int y, int w, int h, const char* l) : Fl_Button(x, y, w, h, l) {}
  int handle(int event) override {
    if (event == FL_SHORTCUT && (Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter)) {
      do_callback();
      return 1;
    }
    return Fl_Button::handle(event);
  }

 protected:
  void draw() override {
    Fl_Button::draw();
    fl_color(FL_BLACK);
    fl_rect(x(), y(), w(), h());
  }
};

// Red disc with a white cross.
class StopIcon : public Fl_Widget {
 public:
  StopIcon(int x, int y, int w, int h) : Fl_Widget(x, y, w, h) {}

 protected:
  void draw() override {
    fl_color(fl_rgb_color(204, 0, 0));
    fl_pie(x(), y(), w(), h(), 0, 360);
    fl_color(fl_rgb_color(128, 0, 0));
    fl_arc(x(), y(), w(), h(), 0, 360);
    const int m = w() * 3 / 10;
    fl_color(FL_WHITE);
    fl_line_style(FL_SOLID | FL_CAP_ROUND, std::max(2, w() / 9));
    fl_line(x() + m, y() + m, x() + w() - 1 - m, y() + h() - 1 - m);
    fl_line(x() + w() - 1 - m, y() + m, x() + m, y() + h() - 1 - m);
    fl_line_style(0);
  }
};

// What was last put on a widget, so that redundant property writes cost nothing.
struct Applied {
  int x = 0, y = 0, w = 0, h = 0;
  std::string text;
  Fl_Font face = 0;
  int size = 0;
  Fl_Color fg = 0, bg = 0;
  bool visible = true;
  bool enabled = true;
  const TBitmap* picture = nullptr;
  bool operator==(const Applied&) const = default;
};

}  // namespace

struct FltkBackend::Impl {
  enum class Kind { Label, Image, Button, Memo };
  struct FormView;

  struct Realised {
    FormView* view = nullptr;
    TControl* control = nullptr;
    Kind kind = Kind::Label;
    Fl_Widget* widget = nullptr;  // owned by the form's window
    int layout_width = 0, layout_height = 0;
    std::optional<Applied> applied;
  };

  struct FormApplied {
    std::string title;
    Fl_Color bg = 0;
    int x = 0, y = 0, w = 0, h = 0;
    bool enabled = true;
    bool operator==(const FormApplied&) const = default;
  };

  struct FormView {
    TForm* form = nullptr;
    Fl_Double_Window* window = nullptr;
    std::vector<std::unique_ptr<Realised>> controls;
    std::optional<FormApplied> applied;
  };

  struct TimerEntry {
    uint64_t ticket = 0;  // new for every arming; a stale timeout finds no entry
    Clock::time_point due;
  };

  static Impl* instance;

  FontTable fonts;
  double scale = 0;  // 0 until the display has been opened
  std::map<TForm*, std::unique_ptr<FormView>> forms;
  std::map<TControl*, Realised*> realised;
  std::map<TTimer*, TimerEntry> timers;
  uint64_t next_ticket = 1;
  std::vector<uchar> icon_pixels;
  std::unique_ptr<Fl_RGB_Image> icon;
  int wake_pipe[2] = {-1, -1};

  // Fl::wait runs the timeouts that are due before it waits, so a request to end the
  // program made by a tick would otherwise sit out the next wait; a byte on this pipe
  // ends that wait.
  void OpenWakePipe() {
    if (pipe2(wake_pipe, O_CLOEXEC | O_NONBLOCK) != 0) return;
    Fl::add_fd(wake_pipe[0], FL_READ, DrainWakePipe);
  }
  void CloseWakePipe() {
    if (wake_pipe[0] < 0) return;
    Fl::remove_fd(wake_pipe[0]);
    close(wake_pipe[0]);
    close(wake_pipe[1]);
    wake_pipe[0] = wake_pipe[1] = -1;
  }
  void Wake() {
    const char byte = 0;
    if (wake_pipe[1] >= 0 && write(wake_pipe[1], &byte, 1) < 0) {
      // Full: a wake-up is pending already.
    }
  }
  static void DrainWakePipe(int fd, void*) {
    char buf[64];
    while (read(fd, buf, sizeof buf) > 0) {
    }
  }

  double Scale() {
    if (scale == 0) {
      fl_open_display();
      float h = 96, v = 96;
      Fl::screen_dpi(h, v, 0);
      const double dpi = v > 0 ? v : 96;
      // Quarter steps, never below 100 %: X servers report odd densities such as 100 dpi.
      scale = std::max(1.0, std::round(dpi / 96.0 * 4.0) / 4.0);
    }
    return scale;
  }
  int S(int v) { return static_cast<int>(std::lround(v * Scale())); }
  int Unscale(int px) { return static_cast<int>(std::lround(px / Scale())); }

  static void Run(const std::function<void()>& handler) {
    if (Application) {
      Application->Dispatch(handler);
    } else {
      handler();
    }
  }

  const Fl_RGB_Image* Icon() {
    if (!icon && Application && Application->Icon) {
      const TIcon& i = *Application->Icon;
      const size_t n = static_cast<size_t>(i.Width) * static_cast<size_t>(i.Height);
      if (i.Width > 0 && i.Height > 0 && i.Indices.size() >= n) {
        icon_pixels.resize(n * 3);
        for (size_t p = 0; p < n; ++p) {
          const uint8_t index = i.Indices[p];
          const uint32_t rgb = index < i.Palette.size() ? i.Palette[index] : 0;
          icon_pixels[p * 3] = static_cast<uchar>(rgb >> 16);
          icon_pixels[p * 3 + 1] = static_cast<uchar>(rgb >> 8);
          icon_pixels[p * 3 + 2] = static_cast<uchar>(rgb);
        }
        icon = std::make_unique<Fl_RGB_Image>(icon_pixels.data(), i.Width, i.Height, 3);
      }
    }
    return icon.get();
  }

  // ---- forms ----

  static void WindowCallback(Fl_Widget*, void* data) {
    // FLTK closes a window on Escape; only a real close request closes the form.
    if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
    auto* view = static_cast<FormView*>(data);
    if (!view) return;
    TForm* form = view->form;
    Run([form] { form->Close(); });
  }

  static void ButtonCallback(Fl_Widget*, void* data) {
    auto* r = static_cast<Realised*>(data);
    if (!r) return;
    auto* button = static_cast<TButton*>(r->control);
    if (!button->Enabled || !button->Visible) return;
    Run([button] { button->Click(); });
  }

  FormView& Realise(TForm& form) {
    auto& slot = forms[&form];
    if (slot) return *slot;
    Scale();
    slot = std::make_unique<FormView>();
    FormView& view = *slot;
    view.form = &form;
    const int w = S(form.ClientWidth), h = S(form.ClientHeight);
    auto* win = new Fl_Double_Window(form.Left, form.Top, w, h);
    view.window = win;
    win->xclass(kWindowClass);
    win->size_range(w, h, w, h);
    win->callback(WindowCallback, &view);
    if (const Fl_RGB_Image* i = Icon()) win->icon(i);
    win->begin();
    for (TControl* c : form.Controls()) {
      auto r = std::make_unique<Realised>();
      r->view = &view;
      r->control = c;
      r->layout_width = c->Width;
      r->layout_height = c->Height;
      const int x = S(c->Left), y = S(c->Top), cw = S(c->Width), ch = S(c->Height);
      if (dynamic_cast<TLabel*>(c)) {
        r->kind = Kind::Label;
        r->widget = new TextWidget(x, y, cw, ch);
      } else if (dynamic_cast<TImage*>(c)) {
        r->kind = Kind::Image;
        r->widget = new PictureWidget(x, y, cw, ch);
      } else if (dynamic_cast<TButton*>(c)) {
        r->kind = Kind::Button;
        auto* b = new PushButton(x, y, cw, ch);
        b->callback(ButtonCallback, r.get());
        r->widget = b;
      } else if (dynamic_cast<TMemo*>(c)) {
        r->kind = Kind::Memo;
        r->widget = new Fl_Multiline_Output(x, y, cw, ch);
      } else {
        continue;
      }
      realised[c] = r.get();
      view.controls.push_back(std::move(r));
    }
    win->end();
    Sync(view);
    return view;
  }

  // Puts every property of the form and its controls on the widgets; cheap when
  // nothing changed, so it runs on every property write.
  void Sync(FormView& view) {
    TForm& form = *view.form;
    Fl_Double_Window* win = view.window;
    bool dirty = false;

    FormApplied fa;
    fa.title = DisplayText(form.Caption.get());
    fa.bg = ToFl(form.Color);
    fa.x = form.Left;
    fa.y = form.Top;
    fa.w = S(form.ClientWidth);
    fa.h = S(form.ClientHeight);
    fa.enabled = form.Enabled;
    if (!view.applied || !(*view.applied == fa)) {
      if (!view.applied || view.applied->title != fa.title) win->copy_label(fa.title.c_str());
      win->color(fa.bg);
      if (!view.applied || view.applied->x != fa.x || view.applied->y != fa.y ||
          view.applied->w != fa.w || view.applied->h != fa.h) {
        win->size_range(fa.w, fa.h, fa.w, fa.h);
        win->resize(fa.x, fa.y, fa.w, fa.h);
      }
      if (fa.enabled) {
        win->activate();
      } else {
        win->deactivate();
      }
      view.applied = fa;
      dirty = true;
    }

    int docked = 0;  // height taken by bottom-docked labels so far, in layout units
    for (auto& rp : view.controls) {
      Realised& r = *rp;
      TControl& c = *r.control;
      Applied a;
      a.face = fonts.Get(c.Font.get().Name, c.Font.get().Bold);
      a.size = std::max(1, S(c.Font.get().Height));
      a.fg = ToFl(c.Font.get().Color);
      a.bg = ToFl(c.Color);
      a.visible = c.Visible;
      a.enabled = c.Enabled;
      a.text = DisplayText(r.kind == Kind::Memo ? WithoutCR(static_cast<TMemo&>(c).Lines.Text())
                                                : c.Caption.get());
      if (r.kind == Kind::Image) a.picture = static_cast<TImage&>(c).Picture;

      // The poll sets the same caption on every tick: measure only when the text or font changed.
      const bool remeasure = !r.applied || r.applied->text != a.text || r.applied->face != a.face ||
                             r.applied->size != a.size;
      if (r.kind == Kind::Label && static_cast<TLabel&>(c).AutoSize && remeasure) {
        int w = r.layout_width, h = r.layout_height;
        if (!a.text.empty()) {
          fl_font(a.face, a.size);
          int mw = 0, mh = 0;
          fl_measure(Shown(a.text).c_str(), mw, mh, 0);
          w = Unscale(mw);
          h = Unscale(mh);
        }
        c.Width.Load(w);
        c.Height.Load(h);
      }
      if (c.Align == TAlign::alBottom && c.Visible) {
        c.Left.Load(0);
        c.Width.Load(form.ClientWidth);
        c.Top.Load(form.ClientHeight - docked - c.Height);
        docked += c.Height;
      }
      // Edges are scaled, not sizes, so that neighbours stay flush.
      a.x = S(c.Left);
      a.y = S(c.Top);
      a.w = S(c.Left + c.Width) - a.x;
      a.h = S(c.Top + c.Height) - a.y;

      if (r.applied && *r.applied == a) continue;
      Apply(r, a);
      r.applied = a;
      dirty = true;
    }
    // Controls overlap and paint in order, so the whole (small) window is repainted.
    if (dirty) win->redraw();
  }

  void Apply(Realised& r, const Applied& a) {
    Fl_Widget* w = r.widget;
    w->resize(a.x, a.y, a.w, a.h);
    switch (r.kind) {
      case Kind::Label: {
        auto* t = static_cast<TextWidget*>(w);
        t->text = Shown(a.text);
        t->face = a.face;
        t->size = a.size;
        t->fg = a.fg;
        t->bg = a.bg;
        break;
      }
      case Kind::Image:
        if (!r.applied || r.applied->picture != a.picture) {
          static_cast<PictureWidget*>(w)->SetPicture(a.picture, Scale());
        }
        break;
      case Kind::Button:
        static_cast<PushButton*>(w)->text = Shown(a.text);
        w->labelfont(a.face);
        w->labelsize(a.size);
        w->labelcolor(a.fg);
        w->color(a.bg);
        w->selection_color(a.bg);
        break;
      case Kind::Memo: {
        auto* m = static_cast<Fl_Multiline_Output*>(w);
        m->value(a.text.c_str());
        m->textfont(a.face);
        m->textsize(a.size);
        m->textcolor(a.fg);
        m->color(a.bg);
        break;
      }
    }
    if (a.visible) {
      w->show();
    } else {
      w->hide();
    }
    if (a.enabled) {
      w->activate();
    } else {
      w->deactivate();
    }
  }

  void Forget(FormView& view) {
    for (auto& r : view.controls) {
      realised.erase(r->control);
      r->widget->user_data(nullptr);
    }
    view.window->user_data(nullptr);
    view.window->hide();
    // Deferred: the form may go away inside a callback of one of its own widgets.
    Fl::delete_widget(view.window);
  }

  // ---- timers ----

  static void* TicketData(uint64_t ticket) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(ticket));
  }

  static void AddTimeout(uint64_t ticket, Clock::time_point due, Clock::time_point now) {
    const double seconds =
        std::chrono::duration<double>(std::max(due - now, Clock::duration(0))).count();
    Fl::add_timeout(seconds, OnTimeout, TicketData(ticket));
  }

  void Disarm(TTimer* timer) {
    auto it = timers.find(timer);
    if (it == timers.end()) return;
    Fl::remove_timeout(OnTimeout, TicketData(it->second.ticket));
    timers.erase(it);
  }

  static void OnTimeout(void* data) {
    Impl* self = instance;
    if (!self) return;
    const auto ticket = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(data));
    auto it = std::find_if(self->timers.begin(), self->timers.end(),
                           [ticket](const auto& e) { return e.second.ticket == ticket; });
    if (it == self->timers.end()) return;
    TTimer* timer = it->first;
    TimerEntry& entry = it->second;
    Clock::time_point now = Clock::now();
    // FLTK 1.3 shortens a new timeout by how late the last one ran, so a wakeup may come
    // early; the steady clock decides.
    if (entry.due - now > std::chrono::milliseconds(1)) {
      AddTimeout(ticket, entry.due, now);
      return;
    }
    now = std::max(now, entry.due);
    const Clock::duration interval = std::chrono::milliseconds(timer->Interval.get());
    // Ticks missed while the thread was blocked collapse into this one.
    entry.due += interval * ((now - entry.due) / interval + 1);
    // Armed again before the handler runs, so that a modal loop inside it keeps ticking.
    AddTimeout(ticket, entry.due, Clock::now());
    Run([timer] { timer->Fire(); });
    if (Application && Application->Terminated()) self->Wake();
    // FLTK charges a handler's time to the pending timeouts only when one is added; without
    // this, a timeout that fell due during a long handler would wait for the next one.
    Fl::add_timeout(0.0, Nothing);
    Fl::remove_timeout(Nothing);
  }

  static void Nothing(void*) {}
};

FltkBackend::Impl* FltkBackend::Impl::instance = nullptr;

FltkBackend::FltkBackend() : impl_(std::make_unique<Impl>()) {
  Impl::instance = impl_.get();
  impl_->OpenWakePipe();
  // FLTK's frames and boxes shade from the background grey.
  Fl::background(kFace[0], kFace[1], kFace[2]);
}

FltkBackend::~FltkBackend() {
  for (auto& [timer, entry] : impl_->timers) {
    Fl::remove_timeout(Impl::OnTimeout, Impl::TicketData(entry.ticket));
  }
  impl_->timers.clear();
  for (auto& [form, view] : impl_->forms) impl_->Forget(*view);
  impl_->forms.clear();
  Fl::do_widget_deletion();
  impl_->CloseWakePipe();
  Impl::instance = nullptr;
}

void FltkBackend::ShowForm(TForm& form) {
  Impl::FormView& view = impl_->Realise(form);
  impl_->Sync(view);
  view.window->show();
}

void FltkBackend::HideForm(TForm& form) {
  auto it = impl_->forms.find(&form);
  if (it != impl_->forms.end()) it->second->window->hide();
}

void FltkBackend::ControlChanged(TControl& control) {
  if (auto* form = dynamic_cast<TForm*>(&control)) {
    auto it = impl_->forms.find(form);
    if (it != impl_->forms.end()) impl_->Sync(*it->second);
    return;
  }
  auto it = impl_->realised.find(&control);
  if (it != impl_->realised.end()) impl_->Sync(*it->second->view);
}

void FltkBackend::FormDestroyed(TForm& form) {
  auto it = impl_->forms.find(&form);
  if (it == impl_->forms.end()) return;
  impl_->Forget(*it->second);
  impl_->forms.erase(it);
}

void FltkBackend::TimerChanged(TTimer& timer) {
  impl_->Disarm(&timer);
  if (!timer.Armed()) return;
  const Clock::time_point now = Clock::now();
  Impl::TimerEntry entry{impl_->next_ticket++,
                         now + std::chrono::milliseconds(timer.Interval.get())};
  impl_->timers[&timer] = entry;
  Impl::AddTimeout(entry.ticket, entry.due, now);
}

void FltkBackend::TimerDestroyed(TTimer& timer) { impl_->Disarm(&timer); }

void FltkBackend::HandleMessage() {
  // Unbounded: every termination request is made by a handler that runs inside this
  // wait; an event's handler ends it by itself, a tick's through the wake pipe. A bound
  // would only add wake-ups, except without the pipe.
  Fl::wait(impl_->wake_pipe[0] >= 0 ? 1e20 : 0.1);
}

int FltkBackend::ShowModalBox(const BoxRequest& request) {
  Impl& impl = *impl_;
  impl.Scale();
  const bool stop = (request.flags & MB_ICONMASK) == MB_ICONSTOP;
  const std::string text = WithoutCR(DisplayText(request.text));
  const std::string caption = DisplayText(request.caption);
  const Fl_Font face = impl.fonts.Get("MS Sans Serif", false);
  const int size = impl.S(12);
  const int margin = impl.S(12);
  const int icon = stop ? impl.S(32) : 0;
  const int gap = stop ? impl.S(12) : 0;
  const int bw = impl.S(75), bh = impl.S(23);

  int sx = 0, sy = 0, sw = 0, sh = 0;
  Fl::screen_work_area(sx, sy, sw, sh, 0);

  fl_font(face, size);
  Fl_Align align = FL_ALIGN_INSIDE | FL_ALIGN_LEFT | FL_ALIGN_TOP;
  int tw = 0, th = 0;
  fl_measure(text.c_str(), tw, th, 0);
  const int max_text = std::max(impl.S(200), sw * 5 / 8);
  if (tw > max_text) {
    align |= FL_ALIGN_WRAP;
    tw = max_text;
    th = 0;
    fl_measure(text.c_str(), tw, th, 0);
  }
  th = std::max(th, fl_height());
  const int content = std::max(th, icon);
  const int title = static_cast<int>(fl_width(caption.c_str())) + impl.S(60);
  const int w = std::max({margin + icon + gap + tw + margin, bw + 2 * margin, title, impl.S(120)});
  const int h = margin + content + margin + bh + margin;

  auto box = std::make_unique<Fl_Double_Window>(sx + (sw - w) / 2, sy + (sh - h) / 2, w, h);
  box->copy_label(caption.c_str());
  box->xclass(kBoxClass);
  box->size_range(w, h, w, h);
  box->set_modal();
  box->begin();
  if (stop) new StopIcon(margin, margin, icon, icon);
  auto* label = new TextWidget(margin + icon + gap, margin + (content - th) / 2, tw, th);
  label->text = text;
  label->face = face;
  label->size = size;
  label->align = align;
  auto* ok = new DefaultButton((w - bw) / 2, margin + content + margin, bw, bh, "OK");
  ok->labelfont(face);
  ok->labelsize(size);
  box->end();
  // OK, Return, Escape and the close button all answer the box.
  auto answer = [](Fl_Widget* wdg, void*) {
    Fl_Window* win = wdg->as_window() ? wdg->as_window() : wdg->window();
    win->hide();
  };
  box->callback(answer);
  ok->callback(answer);

  box->show();
  ok->take_focus();
  while (box->shown()) Fl::wait();
  return IDOK;
}

}  // namespace vcl
