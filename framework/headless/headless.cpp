#include "framework/headless/headless.h"

#include <algorithm>

#include "framework/application.h"
#include "framework/controls.h"
#include "framework/forms.h"

namespace vcl {

void HeadlessBackend::Advance(uint64_t ms) {
  const uint64_t target = now_ms_ + ms;
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      if (it->second <= target && (due == timers_.end() || it->second < due->second)) due = it;
    }
    if (due == timers_.end()) break;
    TTimer* timer = due->first;
    const uint64_t interval = timer->Interval;
    now_ms_ = std::max(now_ms_, due->second);
    // Ticks missed while the thread was blocked collapse into this one; the next comes
    // at the first period boundary after now.
    due->second += interval * ((now_ms_ - due->second) / interval + 1);
    Application->Dispatch([timer] { timer->Fire(); });
  }
  now_ms_ = std::max(now_ms_, target);
}

bool HeadlessBackend::UserClick(TButton& button) {
  if (!button.Enabled || !button.Visible || !button.ParentForm() ||
      !button.ParentForm()->Showing()) {
    return false;
  }
  Application->Dispatch([&button] { button.Click(); });
  return true;
}

bool HeadlessBackend::UserClose(TForm& form) {
  if (!form.Showing()) return false;  // no window yet, or no longer: nothing to press
  Application->Dispatch([&form] { form.Close(); });
  return true;
}

int HeadlessBackend::ShowModalBox(const BoxRequest& box) {
  boxes_.push_back({box, now_ms_});
  if (while_box_open) while_box_open(boxes_.back());
  return IDOK;
}

void HeadlessBackend::ShowForm(TForm&) { ++forms_shown_; }

void HeadlessBackend::TimerChanged(TTimer& timer) {
  if (timer.Armed()) {
    timers_[&timer] = now_ms_ + timer.Interval;
  } else {
    timers_.erase(&timer);
  }
}

void HeadlessBackend::TimerDestroyed(TTimer& timer) { timers_.erase(&timer); }

void HeadlessBackend::HandleMessage() {
  if (script.empty()) {
    ran_out_of_script = true;
    if (Application->MainForm()) {
      Application->MainForm()->Close();
    }
    Application->Terminate();
    return;
  }
  auto step = std::move(script.front());
  script.pop_front();
  step();
}

}  // namespace vcl
