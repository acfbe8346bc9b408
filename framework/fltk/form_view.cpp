/*
 * Realises the form driver's windows and widgets as FLTK windows and hand-drawn widgets, copies
 * each state the driver records onto them, and tells the accessibility layer of every step. Each
 * FLTK window and button carries a pointer to its view or item as user data. Through that pointer
 * the static callbacks route close requests and clicks back to the driver, after passing on any
 * pending quit signal. Discard clears those pointers before the deferred deletion, so a callback
 * that comes later finds null and does nothing. The program icon is built once and shared by every
 * window.
 */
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

// Discards every remaining window, then runs FLTK's deferred deletions at once so the windows
// queued by Discard are freed before this object goes.
FormViews::~FormViews() {
  DiscardAll();
  Fl::do_widget_deletion();
}

// User data is null once the window has been discarded, so a late callback stops here; the quit
// signal goes to the sink before the close request.
void FormViews::WindowCallback(Fl_Widget*, void* data) {
  // FLTK closes a window on Escape; only a real close request closes the form.
  if (Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape) return;
  auto* view = static_cast<Window*>(data);
  if (!view) return;
  PassOnQuitSignal(view->driver.GetBackend());
  view->driver.CloseRequested(*view);
}

// Routed as in the window callback; a discarded button has null user data and is ignored.
void FormViews::ButtonCallback(Fl_Widget*, void* data) {
  auto* item = static_cast<Widget*>(data);
  if (!item) return;
  // A click read in the same batch as a quit signal that came during a pulse comes after it.
  PassOnQuitSignal(item->window.driver.GetBackend());
  item->window.driver.Clicked(*item);
}

// Built from the sink's icon on first use and then cached; while there is no icon it stays null
// and is looked for again on each call. icon_pixels_ backs the image.
const Fl_RGB_Image* FormViews::Icon() {
  if (!icon_) {
    if (const TIcon* i = WindowIcon()) icon_ = IconImage(*i, icon_pixels_);
  }
  return icon_.get();
}

// Creates the window at the form's position, with the client size scaled to device pixels. The
// callback data is the view as the driver's Window type, which WindowCallback casts back.
std::unique_ptr<FormDriver::Window> FormViews::NewWindow(TForm& form) {
  auto view = std::make_unique<View>(*this, form);
  const Scaling s = form.Scale();
  const int w = s.Px(form.ClientWidth), h = s.Px(form.ClientHeight);
  auto* win = new Fl_Double_Window(form.Left, form.Top, w, h);
  // Ending the group stops widgets constructed later from joining this window implicitly.
  win->end();  // the widgets are added one by one
  view->window = win;
  win->xclass(kWindowClass);
  // Equal minimum and maximum sizes keep the window from being resized.
  win->size_range(w, h, w, h);
  win->callback(WindowCallback, static_cast<Window*>(view.get()));
  if (const Fl_RGB_Image* i = Icon()) win->icon(i);
  a11y_.WindowRealised(*view, win);
  return view;
}

// Builds the widget for the control's kind at its device bounds. Forms and timers get null, which
// Realise skips; only buttons get a callback, with the item as its data.
std::unique_ptr<FormDriver::Widget> FormViews::NewWidget(Window& window, TControl& c,
                                                         const DeviceRect& b) {
  auto item = std::make_unique<Item>(window, c);
  switch (c.Kind()) {
    case ControlKind::Label:
      item->widget = new TextWidget(b.x, b.y, b.w, b.h);
      break;
    case ControlKind::Image:
      item->widget = new PictureWidget(b.x, b.y, b.w, b.h);
      break;
    case ControlKind::BitBtn:
    case ControlKind::Button:
      item->widget = new PushButton(b.x, b.y, b.w, b.h);
      item->widget->callback(ButtonCallback, static_cast<Widget*>(item.get()));
      break;
    case ControlKind::Memo:
      item->widget = new Fl_Multiline_Output(b.x, b.y, b.w, b.h);
      break;
    case ControlKind::Form:
    case ControlKind::Timer:
      return nullptr;
  }
  // Added explicitly, since the window's group was ended when it was created.
  static_cast<View&>(window).window->add(item->widget);
  a11y_.WidgetRealised(*item, item->widget);
  return item;
}

// Reads the state the driver has just stored in shown. Caption and bounds are set only when they
// changed; colour and enabled state are set every time.
void FormViews::ApplyWindow(Window& window, const WindowChanges& changes) {
  Fl_Double_Window* win = static_cast<View&>(window).window;
  const WindowState& now = *window.shown;
  if (changes.caption) win->copy_label(DisplayText(now.caption).c_str());
  win->color(ToFl(now.color));
  if (changes.bounds) {
    // The fixed size follows the new bounds, so the window stays unresizable at its new size.
    win->size_range(now.width, now.height, now.width, now.height);
    win->resize(now.left, now.top, now.width, now.height);
  }
  if (now.enabled) {
    win->activate();
  } else {
    win->deactivate();
  }
  a11y_.WindowApplied(window, changes);
}

// Sets every property on every call except the picture, which is rebuilt only when it changed.
// before keeps the text shown so far so the accessibility layer can compare old and new.
void FormViews::ApplyWidget(Widget& widget, const WidgetChanges& changes) {
  Fl_Widget* w = static_cast<Item&>(widget).widget;
  const WidgetState& a = *widget.shown;
  const Fl_Font face = fonts_.Get(a.font.Name, a.font.Bold);
  const Fl_Color fg = ToFl(a.font.Color), bg = ToFl(a.color);
  w->resize(a.rect.x, a.rect.y, a.rect.w, a.rect.h);
  std::string before;  // the text the widget showed, for those told of the change
  switch (widget.control.Kind()) {
    case ControlKind::Label: {
      auto* t = static_cast<TextWidget*>(w);
      before = std::move(t->text);
      t->text = ShownCaption(DisplayText(a.text));
      t->face = face;
      t->size = a.font_px;
      t->fg = fg;
      t->bg = bg;
      break;
    }
    case ControlKind::Image:
      if (changes.picture) {
        static_cast<PictureWidget*>(w)->SetPicture(a.picture, widget.window.form.Scale().Factor());
      }
      break;
    case ControlKind::BitBtn:
    case ControlKind::Button:
      before = std::move(static_cast<PushButton*>(w)->text);
      static_cast<PushButton*>(w)->text = ShownCaption(DisplayText(a.text));
      w->labelfont(face);
      w->labelsize(a.font_px);
      w->labelcolor(fg);
      w->color(bg);
      w->selection_color(bg);
      break;
    case ControlKind::Memo: {
      auto* m = static_cast<Fl_Multiline_Output*>(w);
      before = m->value();
      // Carriage returns are dropped so each CR LF pair breaks the line just once.
      m->value(DisplayText(WithoutCR(a.text)).c_str());
      m->textfont(face);
      m->textsize(a.font_px);
      m->textcolor(fg);
      m->color(bg);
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
  a11y_.WidgetApplied(widget, changes, before);
}

// Controls overlap and paint in order, so the whole (small) window is repainted.
void FormViews::Applied(Window& window) { static_cast<View&>(window).window->redraw(); }

// Nothing changed on screen; only the accessibility layer hears of the repeated write.
void FormViews::Rewritten(Widget& widget) { a11y_.WidgetRewritten(widget); }

void FormViews::Present(Window& window) {
  static_cast<View&>(window).window->show();
  a11y_.WindowPresented(window);
}

// Accessibility is told first, while the view is whole. Then every user data pointer is cleared so
// queued callbacks are ignored, and the window is hidden and queued for deletion along with its
// child widgets.
void FormViews::Discard(Window& window) {
  auto& view = static_cast<View&>(window);
  a11y_.WindowDiscarded(window);
  for (auto& widget : view.widgets) static_cast<Item&>(*widget).widget->user_data(nullptr);
  view.window->user_data(nullptr);
  view.window->hide();
  // Deferred: the form may go away inside a callback of one of its own widgets.
  Fl::delete_widget(view.window);
}

}  // namespace vcl::fltk
