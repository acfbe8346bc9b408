/*
 * Runs the headless backend: a virtual clock fires armed timers, scripted steps stand in for
 * messages, and user actions and display loss go straight to the event sink when one is set.
 */
#include "framework/headless/headless.h"

#include <algorithm>

#include "framework/controls.h"
#include "framework/forms.h"
#include "framework/layout.h"
#include "framework/tick_rule.h"

namespace vcl {

double HeadlessBackend::ScreenDpi() { return dpi; }

TextExtent HeadlessBackend::MeasureText(const std::string& caption, const TFont&,
                                        int pixel_height) {
  size_t longest = 0, line = 0;
  int lines = 1;
  for (char c : ShownCaption(caption)) {
    if (c == '\n') {
      ++lines;
      line = 0;
    } else {
      longest = std::max(longest, ++line);
    }
  }
  return {static_cast<int>(longest) * GlyphAdvance(pixel_height), lines * pixel_height};
}

void HeadlessBackend::Advance(uint64_t ms) {
  const uint64_t target = now_ms_ + ms;
  for (;;) {
    auto due = timers_.end();
    for (auto it = timers_.begin(); it != timers_.end(); ++it) {
      // Earliest due time by target wins; on a tie the first in map order.
      if (it->second <= target && (due == timers_.end() || it->second < due->second)) due = it;
    }
    if (due == timers_.end()) break;
    TTimer* timer = due->first;
    const uint64_t interval = timer->Interval;
    now_ms_ = std::max(now_ms_, due->second);
    // Rescheduled before the tick is dispatched, so a handler that rearms or disarms the timer
    // overrides this.
    due->second = NextTickDue(due->second, now_ms_, interval);
    if (EventSink* sink = Sink()) sink->TimerTick(*timer);
  }
  // A handler's Block may already have moved the clock past target.
  now_ms_ = std::max(now_ms_, target);
}

bool HeadlessBackend::UserClick(TButton& button) {
  EventSink* sink = Sink();
  return sink && sink->UserClick(button);
}

bool HeadlessBackend::UserClose(TForm& form) {
  EventSink* sink = Sink();
  return sink && sink->CloseRequest(form);
}

void HeadlessBackend::LoseDisplay() {
  if (EventSink* sink = Sink()) sink->DisplayLost();
}

int HeadlessBackend::ShowModalBox(const BoxRequest& box) {
  boxes_.push_back({box, now_ms_});
  if (while_box_open) while_box_open(boxes_.back());
  return IDOK;
}

void HeadlessBackend::ShowForm(TForm&) { ++forms_shown_; }

void HeadlessBackend::ControlChanged(TControl& control) { ++writes_[&control]; }

int HeadlessBackend::PropertyWrites(const TControl& control) const {
  auto it = writes_.find(&control);
  return it == writes_.end() ? 0 : it->second;
}

void HeadlessBackend::TimerChanged(TTimer& timer) {
  if (timer.Armed()) {
    timers_[&timer] = now_ms_ + timer.Interval;
  } else {
    timers_.erase(&timer);
  }
}

void HeadlessBackend::TimerDestroyed(TTimer& timer) { timers_.erase(&timer); }

void HeadlessBackend::HandleMessage() {
  // An empty script ends the session at once, on this and every later call.
  if (script.empty()) {
    ran_out_of_script = true;
    if (EventSink* sink = Sink()) sink->EndSession();
    return;
  }
  auto step = std::move(script.front());
  script.pop_front();
  step();
}

}  // namespace vcl
