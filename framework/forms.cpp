/*
 * Builds a form and its controls from a layout table, binding named events through the form
 * class's published-method table, and runs the form's show and close paths. A name without a
 * method of the expected signature throws EReadError. Close runs OnClose once per close, and asks
 * the application to terminate when the main form closes.
 */
#include "framework/forms.h"

#include "framework/application.h"
#include "framework/backend.h"

namespace vcl {

TForm::TForm(TComponent* owner) : TControl(owner) {}

TForm::~TForm() {
  if (Backend* b = WindowBackend()) b->FormDestroyed(*this);
}

const std::vector<PublishedMethod>& TForm::MethodTable() const {
  // The base class publishes nothing, so any event name in a plain TForm's layout fails to bind
  // and throws.
  static const std::vector<PublishedMethod> none;
  return none;
}

const PublishedMethod* TForm::MethodAddress(std::string_view name) const {
  // The first entry with the name wins, whatever its signature, so a later entry of the right kind
  // is never reached.
  for (const auto& m : MethodTable()) {
    if (m.name == name) return &m;
  }
  return nullptr;
}

TNotifyEvent TForm::BindNotify(const std::string& name) {
  if (name.empty()) return nullptr;
  const PublishedMethod* m = MethodAddress(name);
  // A method found under the name but holding a Close or Int call counts as missing.
  const auto* fn = m ? std::get_if<PublishedMethod::Notify>(&m->call) : nullptr;
  if (!fn) throw EReadError("Invalid property value: " + name);
  return [this, f = *fn](TObject* sender) { f(*this, sender); };
}

void TForm::LoadLayout(const FormLayout& layout) {
  Name = layout.name;
  Caption.Load(layout.caption);
  Left.Load(layout.left);
  Top.Load(layout.top);
  ClientWidth = layout.client_width;
  ClientHeight = layout.client_height;
  Width.Load(layout.client_width);
  Height.Load(layout.client_height);
  Visible.Load(false);
  BorderIconMinimize = layout.border_icon_minimize;
  BorderIconMaximize = layout.border_icon_maximize;
  Color.Load(layout.color);
  Font.Load(layout.font);
  OnCreate = BindNotify(layout.on_create);
  if (!layout.on_close.empty()) {
    const PublishedMethod* m = MethodAddress(layout.on_close);
    const auto* fn = m ? std::get_if<PublishedMethod::Close>(&m->call) : nullptr;
    if (!fn) throw EReadError("Invalid property value: " + layout.on_close);
    OnClose = [this, f = *fn](TObject* sender, TCloseAction& a) { f(*this, sender, a); };
  }

  for (const ControlLayout& c : layout.controls) {
    // Timers have no geometry or widget, so they skip the shared setup below and are never added
    // to Controls.
    if (c.kind == ControlKind::Timer) {
      auto* t = new TTimer(this);
      t->Name = c.name;
      t->Enabled.Load(c.enabled);
      t->Interval.Load(c.interval);
      t->OnTimer = BindNotify(c.event);
      continue;
    }
    TControl* ctl = nullptr;
    switch (c.kind) {
      case ControlKind::Label: {
        auto* l = new TLabel(this);
        l->AutoSize = c.auto_size;
        ctl = l;
        break;
      }
      case ControlKind::Image: {
        auto* i = new TImage(this);
        i->Picture = c.picture;
        ctl = i;
        break;
      }
      case ControlKind::BitBtn:
      case ControlKind::Button: {
        TButton* b = c.kind == ControlKind::BitBtn ? new TBitBtn(this) : new TButton(this);
        b->OnClick = BindNotify(c.event);
        ctl = b;
        break;
      }
      case ControlKind::Memo: {
        auto* m = new TMemo(this);
        m->ScrollBars = c.scroll_bars;
        ctl = m;
        break;
      }
      // Only a Form entry reaches here with ctl still null, since Timer entries left above; it
      // throws below.
      case ControlKind::Form:
      case ControlKind::Timer:
        break;
    }
    if (!ctl) throw EReadError("Invalid property value: " + c.name);
    ctl->Name = c.name;
    ctl->SetParentForm(this);
    ctl->Left.Load(c.left);
    ctl->Top.Load(c.top);
    ctl->Width.Load(c.width);
    ctl->Height.Load(c.height);
    ctl->Caption.Load(c.caption);
    // A control without its own font takes the form's layout font, and every control takes the
    // form's colour.
    ctl->Font.Load(c.font.value_or(layout.font));
    ctl->Color.Load(layout.color);
    ctl->Visible.Load(c.visible);
    ctl->Enabled.Load(c.enabled);
    ctl->TabOrder = c.tab_order;
    ctl->Align = c.align;
    controls_.push_back(ctl);
  }
}

void TForm::DoCreate() {
  if (!OnCreate) return;
  try {
    OnCreate(this);
  } catch (...) {
    Application->HandleException();
  }
}

void TForm::Realign(TControl& control) {
  Backend* b = WindowBackend();
  // Before the first Show the arranger has no scaling yet, so writes made while loading or in
  // OnCreate are not laid out one by one; Show arranges them all.
  if (b && arranger_.Arranged()) arranger_.Arrange(*this, control, *b);
}

void TForm::Show() {
  // Showing again clears a finished close, so a later Close runs OnClose once more.
  closing_ = false;
  Visible.Load(true);
  showing_ = true;
  if (Backend* b = WindowBackend()) {
    arranger_.Arrange(*this, *b);
    b->ShowForm(*this);
  }
}

void TForm::Close() {
  // A close request arriving while OnClose runs, or after a close, ends here.
  if (closing_) return;
  closing_ = true;
  TCloseAction action = TCloseAction::caHide;
  if (OnClose) {
    try {
      OnClose(this, action);
    } catch (...) {
      // The form stays open, and can still be closed: refusing every later event would
      // leave a window that never closes.
      closing_ = false;
      throw;
    }
  }
  if (action == TCloseAction::caNone) {
    closing_ = false;
    return;
  }
  if (Application && Application->MainForm() == this) Application->Terminate();
}

}  // namespace vcl
