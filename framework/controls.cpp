/*
 * Assigning a control property makes its form lay the control out again and then notifies the
 * backend; timer changes and destruction go straight to the backend, and Click and Fire call their
 * handlers only when set.
 */
#include "framework/controls.h"

#include "framework/backend.h"
#include "framework/forms.h"

namespace vcl {

TControl::TControl(TComponent* owner) : TComponent(owner) {}
TControl::~TControl() = default;

void TControl::PropertyChanged() {
  if (parent_) parent_->Realign(*this);
  if (Backend* b = WindowBackend()) b->ControlChanged(*this);
}

void TButton::Click() {
  if (OnClick) OnClick(this);
}

TMemo::TMemo(TComponent* owner) : TControl(owner) {}

TTimer::TTimer(TComponent* owner) : TComponent(owner) {}

TTimer::~TTimer() {
  if (Backend* b = WindowBackend()) b->TimerDestroyed(*this);
}

void TTimer::Fire() {
  if (OnTimer) OnTimer(this);
}

void TTimer::PropertyChanged() {
  if (Backend* b = WindowBackend()) b->TimerChanged(*this);
}

}  // namespace vcl
