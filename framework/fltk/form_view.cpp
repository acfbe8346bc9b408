#include "framework/fltk/form_view.h"

#include <FL/Fl.H>
#include <FL/Fl_Multiline_Output.H>

#include "framework/codepage.h"
#include "framework/fltk/quit_signals.h"
#include "framework/fltk/widgets.h"
#include "framework/forms.h"

namespace vcl::fltk {

namespace {
constexpr const char* kWindowClass = "TillKick";
}

FormViews::~FormViews() {
  for (auto& [form, view] : forms_) Forget(*view);
  forms_.clear();
  Fl::do_widget_deletion();
}

void FormViews::Show(TForm& form) {
  View& view = Realise(form);
  Sync(view);
  view.window->show();
}

void FormViews::Hide(TForm& form) {
  auto it = forms_.find(&form);
  if (it != forms_.end()) it->second->window->hide();
}

void FormViews::Changed(TControl& control) {
  if (control.Kind() == ControlKind::Form) {
    auto it = forms_.find(static_cast<TForm*>(&control));
    if (it != forms_.end()) Sync(*it->second);
    return;
  }
  auto it = realised_.find(&control);
  if (it != realised_.end()) Sync(*it->second->view);
}

void FormViews::Destroyed(TForm& form) {
  auto it = forms_.find(&form);
  if (it == forms_.end()) return;
  Forget(*it->second);
  forms_.erase(it);
}

void FormViews::WindowCallback(Fl_Widget*, void* data) {
  // FLTK closes a window on Escape; only a real close request closes the form.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  auto* view = static_cast<View*>(data);
  if (!view) return;
  PassOnQuitSignal(view->views->backend_);
  if (EventSink* sink = view->views->backend_.Sink()) sink->CloseRequest(*view->form);
}

void FormViews::ButtonCallback(Fl_Widget*, void* data) {
  auto* r = static_cast<Realised*>(data);
  if (!r) return;
  // A click read in the same batch as a quit signal that came during a pulse comes after it.
  PassOnQuitSignal(r->view->views->backend_);
  if (EventSink* sink = r->view->views->backend_.Sink()) {
    sink->UserClick(static_cast<TButton&>(*r->control));
  }
}

const Fl_RGB_Image* FormViews::Icon() {
  if (!icon_) {
    EventSink* sink = backend_.Sink();
    if (const TIcon* i = sink ? sink->WindowIcon() : nullptr) icon_ = IconImage(*i, icon_pixels_);
  }
  return icon_.get();
}

FormViews::View& FormViews::Realise(TForm& form) {
  auto& slot = forms_[&form];
  if (slot) return *slot;
  const Scaling s = form.Scale();
  slot = std::make_unique<View>();
  View& view = *slot;
  view.views = this;
  view.form = &form;
  const int w = s.Px(form.ClientWidth), h = s.Px(form.ClientHeight);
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
    const DeviceRect b = s.Bounds(*c);
    switch (c->Kind()) {
      case ControlKind::Label:
        r->widget = new TextWidget(b.x, b.y, b.w, b.h);
        break;
      case ControlKind::Image:
        r->widget = new PictureWidget(b.x, b.y, b.w, b.h);
        break;
      case ControlKind::BitBtn:
      case ControlKind::Button: {
        auto* button = new PushButton(b.x, b.y, b.w, b.h);
        button->callback(ButtonCallback, r.get());
        r->widget = button;
        break;
      }
      case ControlKind::Memo:
        r->widget = new Fl_Multiline_Output(b.x, b.y, b.w, b.h);
        break;
      case ControlKind::Form:
      case ControlKind::Timer:
        continue;
    }
    realised_[c] = r.get();
    view.controls.push_back(std::move(r));
  }
  win->end();
  Sync(view);
  return view;
}

void FormViews::Sync(View& view) {
  TForm& form = *view.form;
  const Scaling s = form.Scale();
  Fl_Double_Window* win = view.window;
  bool dirty = false;

  FormApplied fa;
  fa.title = DisplayText(form.Caption.get());
  fa.bg = ToFl(form.Color);
  fa.x = form.Left;
  fa.y = form.Top;
  fa.w = s.Px(form.ClientWidth);
  fa.h = s.Px(form.ClientHeight);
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

  for (auto& rp : view.controls) {
    Realised& r = *rp;
    TControl& c = *r.control;
    const TFont& font = c.Font.get();
    Applied a;
    a.rect = s.Bounds(c);
    a.face = fonts_.Get(font.Name, font.Bold);
    a.size = s.FontPx(font);
    a.fg = ToFl(font.Color);
    a.bg = ToFl(c.Color);
    a.visible = c.Visible;
    a.enabled = c.Enabled;
    a.text =
        DisplayText(c.Kind() == ControlKind::Memo ? WithoutCR(static_cast<TMemo&>(c).Lines.Text())
                                                  : c.Caption.get());
    if (c.Kind() == ControlKind::Image) a.picture = static_cast<TImage&>(c).Picture;
    if (r.applied && *r.applied == a) continue;
    Apply(r, a, s);
    r.applied = a;
    dirty = true;
  }
  // Controls overlap and paint in order, so the whole (small) window is repainted.
  if (dirty) win->redraw();
}

void FormViews::Apply(Realised& r, const Applied& a, const Scaling& s) {
  Fl_Widget* w = r.widget;
  w->resize(a.rect.x, a.rect.y, a.rect.w, a.rect.h);
  switch (r.control->Kind()) {
    case ControlKind::Label: {
      auto* t = static_cast<TextWidget*>(w);
      t->text = ShownCaption(a.text);
      t->face = a.face;
      t->size = a.size;
      t->fg = a.fg;
      t->bg = a.bg;
      break;
    }
    case ControlKind::Image:
      if (!r.applied || r.applied->picture != a.picture) {
        static_cast<PictureWidget*>(w)->SetPicture(a.picture, s.Factor());
      }
      break;
    case ControlKind::BitBtn:
    case ControlKind::Button:
      static_cast<PushButton*>(w)->text = ShownCaption(a.text);
      w->labelfont(a.face);
      w->labelsize(a.size);
      w->labelcolor(a.fg);
      w->color(a.bg);
      w->selection_color(a.bg);
      break;
    case ControlKind::Memo: {
      auto* m = static_cast<Fl_Multiline_Output*>(w);
      m->value(a.text.c_str());
      m->textfont(a.face);
      m->textsize(a.size);
      m->textcolor(a.fg);
      m->color(a.bg);
      break;
    }
    case ControlKind::Form:
    case ControlKind::Timer:
      break;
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

void FormViews::Forget(View& view) {
  for (auto& r : view.controls) {
    realised_.erase(r->control);
    r->widget->user_data(nullptr);
  }
  view.window->user_data(nullptr);
  view.window->hide();
  // Deferred: the form may go away inside a callback of one of its own widgets.
  Fl::delete_widget(view.window);
}

}  // namespace vcl::fltk
