#include "framework/controls.h"

#include "framework/backend.h"

namespace vcl {

namespace {
Backend* g_backend = nullptr;
}

Backend* Backend::Current() { return g_backend; }
void Backend::SetCurrent(Backend* backend) { g_backend = backend; }

TControl::TControl(TComponent* owner) : TComponent(owner) {}
TControl::~TControl() = default;

void TControl::PropertyChanged() {
  if (Backend* b = Backend::Current()) b->ControlChanged(*this);
}

void TButton::Click() {
  if (OnClick) OnClick(this);
}

TMemo::TMemo(TComponent* owner) : TControl(owner) {}

TTimer::TTimer(TComponent* owner) : TComponent(owner) {}

TTimer::~TTimer() {
  if (Backend* b = Backend::Current()) b->TimerDestroyed(*this);
}

void TTimer::Fire() {
  if (OnTimer) OnTimer(this);
}

void TTimer::PropertyChanged() {
  if (Backend* b = Backend::Current()) b->TimerChanged(*this);
}

}  // namespace vcl
