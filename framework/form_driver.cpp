/*
 * Keeps each shown form's native window and widgets in step with the form model. Realise creates
 * the window and one widget per control once. StateOf takes a snapshot of what should be shown,
 * and Sync compares it with the last snapshot applied, handing only the differences to the
 * backend's Apply calls. Show syncs everything before presenting. Changed syncs one control and
 * reports a rewrite when nothing differs but the control is written again in a later turn. Once
 * abandoned, Show and Changed do nothing.
 */
#include "framework/form_driver.h"

#include "framework/forms.h"

namespace vcl {

namespace {

// The client size is scaled to device pixels; the position is taken as it stands.
WindowState StateOf(const TForm& form) {
  const Scaling s = form.Scale();
  WindowState w;
  w.caption = form.Caption;
  w.color = form.Color;
  w.left = form.Left;
  w.top = form.Top;
  w.width = s.Px(form.ClientWidth);
  w.height = s.Px(form.ClientHeight);
  w.enabled = form.Enabled;
  return w;
}

// Memos show their lines, images their picture, and every other kind its caption.
WidgetState StateOf(TControl& c, const Scaling& s) {
  WidgetState w;
  w.rect = s.Bounds(c);
  w.font = c.Font;
  w.font_px = s.FontPx(w.font);
  w.color = c.Color;
  w.visible = c.Visible;
  w.enabled = c.Enabled;
  switch (c.Kind()) {
    case ControlKind::Memo:
      w.text = static_cast<TMemo&>(c).Lines.Text();
      break;
    case ControlKind::Image:
      w.picture = static_cast<TImage&>(c).Picture;
      break;
    default:
      w.text = c.Caption;
      break;
  }
  return w;
}

// first is false because a comparison is only made once a state has been shown.
WindowChanges Compare(const WindowState& was, const WindowState& now) {
  WindowChanges c;
  c.first = false;
  c.caption = was.caption != now.caption;
  c.color = was.color != now.color;
  c.bounds = was.left != now.left || was.top != now.top || was.width != now.width ||
             was.height != now.height;
  c.enabled = was.enabled != now.enabled;
  return c;
}

WidgetChanges Compare(const WidgetState& was, const WidgetState& now) {
  WidgetChanges c;
  c.first = false;
  c.bounds = !(was.rect == now.rect);
  c.text = was.text != now.text;
  // The face as the window system picks it; the point size only labels it.
  c.font = was.font.Name != now.font.Name || was.font.Bold != now.font.Bold ||
           was.font.Charset != now.font.Charset || was.font_px != now.font_px;
  c.colors = was.font.Color != now.font.Color || was.color != now.color;
  c.visible = was.visible != now.visible;
  c.enabled = was.enabled != now.enabled;
  c.picture = was.picture != now.picture;
  return c;
}

}  // namespace

bool FormDriver::IsButton(const TControl& control) {
  return control.Kind() == ControlKind::Button || control.Kind() == ControlKind::BitBtn;
}

// Every widget is synced, with no stop at the first change, and Applied then runs once for the
// whole window.
void FormDriver::Show(TForm& form) {
  if (abandoned_) return;
  Window& window = Realise(form);
  bool changed = Sync(window);
  for (auto& widget : window.widgets) changed |= Sync(*widget);
  if (changed) Applied(window);
  Present(window);
}

void FormDriver::Changed(TControl& control) {
  if (abandoned_) return;
  if (control.Kind() == ControlKind::Form) {
    auto it = windows_.find(static_cast<TForm*>(&control));
    if (it != windows_.end() && Sync(*it->second)) Applied(*it->second);
    return;
  }
  auto it = widgets_.find(&control);
  if (it == widgets_.end()) return;
  Widget& widget = *it->second;
  // True when the last write was at least two turns back: written at turn 3, turn now 5, gives 4 <
  // 5; written at turn 4 gives 5 < 5, false.
  const bool again = widget.written + 1 < turn_;
  widget.written = turn_;
  if (Sync(widget)) {
    Applied(widget.window);
  } else if (again) {
    Rewritten(widget);
  }
}

// The controls' lookup entries go before Discard, so a later Changed for one of them finds
// nothing.
void FormDriver::Destroyed(TForm& form) {
  auto it = windows_.find(&form);
  if (it == windows_.end()) return;
  for (auto& widget : it->second->widgets) widgets_.erase(&widget->control);
  Discard(*it->second);
  windows_.erase(it);
}

// Each Destroyed erases the first entry, so the loop ends when the map is empty.
void FormDriver::DiscardAll() {
  while (!windows_.empty()) Destroyed(*windows_.begin()->first);
}

void FormDriver::CloseRequested(Window& window) {
  if (EventSink* sink = Sink()) sink->CloseRequest(window.form);
}

void FormDriver::Clicked(Widget& widget) {
  if (!IsButton(widget.control)) return;
  if (EventSink* sink = Sink()) sink->UserClick(static_cast<TButton&>(widget.control));
}

const TIcon* FormDriver::WindowIcon() const {
  EventSink* sink = Sink();
  return sink ? sink->WindowIcon() : nullptr;
}

// operator[] inserts an empty slot the first time, which NewWindow fills; later calls return the
// existing window.
FormDriver::Window& FormDriver::Realise(TForm& form) {
  auto& slot = windows_[&form];
  if (slot) return *slot;
  slot = NewWindow(form);
  Window& window = *slot;
  const Scaling s = form.Scale();
  for (TControl* c : form.Controls()) {
    std::unique_ptr<Widget> widget = NewWidget(window, *c, s.Bounds(*c));
    if (!widget) continue;
    // Marking the creation turn keeps a write in the next turn from counting as a rewrite.
    widget->written = turn_;  // what the window first shows counts as written
    widgets_[c] = widget.get();
    window.widgets.push_back(std::move(widget));
  }
  return window;
}

// The new state is stored before ApplyWindow runs, which reads it through shown.
bool FormDriver::Sync(Window& window) {
  const WindowState now = StateOf(window.form);
  const WindowChanges changes = window.shown ? Compare(*window.shown, now) : WindowChanges{};
  if (!changes.Any()) return false;
  window.shown = now;
  ApplyWindow(window, changes);
  return true;
}

// Uses the form's current scale, so a rescaled form moves and resizes its widgets too.
bool FormDriver::Sync(Widget& widget) {
  const WidgetState now = StateOf(widget.control, widget.window.form.Scale());
  const WidgetChanges changes = widget.shown ? Compare(*widget.shown, now) : WidgetChanges{};
  if (!changes.Any()) return false;
  widget.shown = now;
  ApplyWidget(widget, changes);
  return true;
}

}  // namespace vcl
