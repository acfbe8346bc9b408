// The result file's name, which the drawer control shares with its diagnostics, and the
// spacing of pulses.
#pragma once

#include <cstdint>
#include <optional>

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
