// Forms built from a layout table, with events bound by name through the form class's
// table of published methods.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "framework/controls.h"
#include "framework/layout.h"

namespace vcl {

enum class TCloseAction { caNone, caHide };
using TCloseEvent = std::function<void(TObject* Sender, TCloseAction& Action)>;

class TForm;

// One entry of a form class's published-method table.
struct PublishedMethod {
  using Notify = std::function<void(TForm&, TObject*)>;
  using Close = std::function<void(TForm&, TObject*, TCloseAction&)>;
  using Int = std::function<void(TForm&, int32_t)>;
  std::string name;
  std::variant<Notify, Close, Int> call;
};

template <class F>
PublishedMethod Publish(std::string name, void (F::*m)(TObject*)) {
  return {std::move(name),
          PublishedMethod::Notify([m](TForm& f, TObject* s) { (static_cast<F&>(f).*m)(s); })};
}
template <class F>
PublishedMethod Publish(std::string name, void (F::*m)(TObject*, TCloseAction&)) {
  return {std::move(name), PublishedMethod::Close([m](TForm& f, TObject* s, TCloseAction& a) {
            (static_cast<F&>(f).*m)(s, a);
          })};
}
template <class F>
PublishedMethod Publish(std::string name, void (F::*m)(int32_t)) {
  return {std::move(name),
          PublishedMethod::Int([m](TForm& f, int32_t v) { (static_cast<F&>(f).*m)(v); })};
}

struct ControlLayout {
  ControlKind kind = ControlKind::Label;
  std::string name;
  int left = 0, top = 0, width = 0, height = 0;
  std::string caption;
  std::optional<TFont> font;  // none: the form's font
  bool visible = true;
  bool enabled = true;
  int tab_order = -1;
  TAlign align = TAlign::alNone;
  bool auto_size = false;
  std::string event;  // OnClick or OnTimer handler name; empty: none
  const TBitmap* picture = nullptr;
  TScrollStyle scroll_bars = TScrollStyle::ssNone;
  uint32_t interval = 1000;
};

struct FormLayout {
  std::string name;
  std::string caption;
  int left = 0, top = 0;
  int client_width = 0, client_height = 0;
  bool border_icon_minimize = true;
  bool border_icon_maximize = false;
  TColor color = clBtnFace;
  TFont font;
  std::string on_create;
  std::string on_close;
  std::vector<ControlLayout> controls;  // in creation order
};

// A window with a single fixed border, so that it cannot be resized.
class TForm : public TControl {
 public:
  explicit TForm(TComponent* owner);
  ~TForm() override;
  ControlKind Kind() const override { return ControlKind::Form; }

  // The class's published methods; the layout binds its events through this table.
  virtual const std::vector<PublishedMethod>& MethodTable() const;
  const PublishedMethod* MethodAddress(std::string_view name) const;

  void Show();
  // The close path: OnClose with caHide; unless the handler answers caNone, closing the
  // main form requests termination (the program has no other form). A close that is under
  // way, or done, makes a further Close do nothing, so OnClose runs once.
  void Close();
  // From the start of a close until the form is shown again or OnClose answered caNone.
  bool Closing() const { return closing_; }
  // Runs OnCreate; an exception escaping it goes to the application's error box.
  void DoCreate();

  int ClientWidth = 0;
  int ClientHeight = 0;
  bool BorderIconMinimize = true;
  bool BorderIconMaximize = false;
  TNotifyEvent OnCreate;
  TCloseEvent OnClose;

  // Controls in creation order, which is also their paint order.
  const std::vector<TControl*>& Controls() const { return controls_; }
  bool Showing() const { return showing_; }
  // Lays the control out again, once the form has been shown; its property writes call it.
  void Realign(TControl& control);
  // Layout units to this form's device pixels.
  Scaling Scale() const { return arranger_.Scale(); }

 protected:
  // Creates the controls of the layout, owned by this form, and binds the events by name.
  void LoadLayout(const FormLayout& layout);
  template <class C>
  C* Field(const std::string& name) const {
    auto* c = dynamic_cast<C*>(FindComponent(name));
    if (!c) throw EReadError("Field " + name + " not found");
    return c;
  }

 private:
  std::vector<TControl*> controls_;
  bool showing_ = false;
  bool closing_ = false;
  FormArranger arranger_;
  TNotifyEvent BindNotify(const std::string& name);
};

}  // namespace vcl
