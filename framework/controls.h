// Controls are plain property holders owned by their form. A backend realises them
// as native widgets and mirrors every property change.
#pragma once

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>

#include "framework/classes.h"
#include "framework/graphics.h"

namespace vcl {

class TForm;

class PropertyOwner {
 public:
  virtual ~PropertyOwner() = default;
  virtual void PropertyChanged() = 0;
};

// A value whose every assignment is reported to its owner, so that a backend can
// mirror it; reads are plain.
template <class T>
class Property {
 public:
  Property(PropertyOwner* owner, T value) : owner_(owner), value_(std::move(value)) {}
  Property(const Property&) = delete;
  Property& operator=(const Property& other) { return *this = other.value_; }
  Property& operator=(const T& value) {
    value_ = value;
    owner_->PropertyChanged();
    return *this;
  }
  operator const T&() const { return value_; }
  const T& get() const { return value_; }
  void Load(const T& value) { value_ = value; }  // layout loading, not reported

  friend bool operator==(const Property& p, const T& v) { return p.value_ == v; }
  friend std::ostream& operator<<(std::ostream& os, const Property& p) { return os << p.value_; }

 private:
  PropertyOwner* owner_;
  T value_;
};

inline bool operator==(const Property<std::string>& p, const char* v) { return p.get() == v; }

using TNotifyEvent = std::function<void(TObject* Sender)>;

// What a component is. Layouts name it, backends switch on it: the one way to tell kinds apart.
enum class ControlKind { Form, Label, Image, BitBtn, Button, Memo, Timer };

enum class TAlign { alNone, alBottom };
enum class TScrollStyle { ssNone, ssBoth };

class TControl : public TComponent, public PropertyOwner {
 public:
  explicit TControl(TComponent* owner);
  ~TControl() override;
  virtual ControlKind Kind() const = 0;

  Property<int> Left{this, 0};
  Property<int> Top{this, 0};
  Property<int> Width{this, 0};
  Property<int> Height{this, 0};
  Property<std::string> Caption{this, ""};
  Property<bool> Enabled{this, true};
  Property<bool> Visible{this, true};
  Property<TFont> Font{this, TFont{}};
  Property<TColor> Color{this, clBtnFace};
  TAlign Align = TAlign::alNone;
  int TabOrder = -1;

  TForm* ParentForm() const { return parent_; }
  void SetParentForm(TForm* f) { parent_ = f; }
  // Lays this control out again once its form has been shown, then tells the backend.
  void PropertyChanged() override;

 private:
  TForm* parent_ = nullptr;
};

class TLabel : public TControl {
 public:
  using TControl::TControl;
  ControlKind Kind() const override { return ControlKind::Label; }
  bool AutoSize = false;
};

class TImage : public TControl {
 public:
  using TControl::TControl;
  ControlKind Kind() const override { return ControlKind::Image; }
  const TBitmap* Picture = nullptr;  // drawn at its own size from the top-left corner
};

class TButton : public TControl {
 public:
  using TControl::TControl;
  ControlKind Kind() const override { return ControlKind::Button; }
  TNotifyEvent OnClick;
  // Runs the click action. Called from code it does not look at Enabled.
  virtual void Click();
};

class TBitBtn : public TButton {
 public:
  using TButton::TButton;
  ControlKind Kind() const override { return ControlKind::BitBtn; }
};

class TMemo : public TControl {
 public:
  explicit TMemo(TComponent* owner);
  ControlKind Kind() const override { return ControlKind::Memo; }
  class TMemoLines : public TStrings {
   public:
    explicit TMemoLines(TMemo* memo) : memo_(memo) {}

   protected:
    void Changed() override { memo_->PropertyChanged(); }

   private:
    TMemo* memo_;
  };
  TMemoLines Lines{this};
  TScrollStyle ScrollBars = TScrollStyle::ssNone;
};

class TTimer : public TComponent, public PropertyOwner {
 public:
  explicit TTimer(TComponent* owner);
  ~TTimer() override;
  ControlKind Kind() const { return ControlKind::Timer; }
  Property<bool> Enabled{this, true};
  Property<uint32_t> Interval{this, 1000};
  TNotifyEvent OnTimer;

  // Whether the timer runs: enabled, nonzero interval and a handler.
  bool Armed() const { return Enabled.get() && Interval.get() != 0 && OnTimer != nullptr; }
  void Fire();                      // one tick, run by the backend
  void PropertyChanged() override;  // re-arms on every change
};

}  // namespace vcl
