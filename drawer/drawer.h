// Verdict countdown: set to 5 by each pulse, lowered by each poll tick that shows a verdict.
#pragma once

#include <cstdint>
#include <optional>

extern int32_t VerdictTicks;

inline constexpr const char* kResultFile = "TillKick.RST";

// A pulse's off time is at least its on time, as a printer's drawer-kick command keeps it:
// the solenoid is made for short pulses, and a click that waited in the queue behind a
// pulse must not join it into one long one.
class KickSpacing {
 public:
  // Sleeps, on the GUI thread as the pulse does, until a pulse of `width_ms` may start.
  void AwaitOffTime(uint32_t width_ms) const;
  void PulseEnded();

 private:
  std::optional<uint64_t> last_end_us_;  // none before the first pulse
};
