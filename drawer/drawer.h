// The cash drawer on three GPIO lines: the roles of its pins, the pulse on its two kick
// lines, and the poll of its sense line with the verdict countdown after a pulse. It works
// on hw/ through the program's access record and shows nothing: the window decides what a
// result looks like.
#pragma once

#include <cstdint>
#include <optional>

#include "hw/access.h"

// The result file, which the automatic run deletes and the window's Rel writes.
inline constexpr const char* kResultFile = "TillKick.RST";

namespace drawer {

// What the configuration stage wired the drawer to, and how it is driven.
struct Wiring {
  int32_t signal1 = 0;  // first kick line
  int32_t signal2 = 0;  // second kick line
  int32_t sense = 0;    // high while the drawer is open
  uint32_t pulse_ms = 0;
  bool auto_close = false;
};

// What one poll tick found.
struct PollResult {
  bool open = false;       // the sense line read high
  bool counted = false;    // the tick lowered the countdown: its verdict is shown
  bool close_now = false;  // with AutoClose, the countdown has reached its last counted tick
};

class DrawerControl {
 public:
  DrawerControl(HwAccess& hw, Wiring wiring) : hw_(&hw), wiring_(wiring) {}

  // The six tests, in order, the first that fails ending them: both kick lines selected as
  // GPIO, the sense line too, the kick lines outputs and the sense line an input. A pin
  // outside the bank has its alarm said through the record.
  bool CheckRoles();
  // For the automatic run: true when the drawer reads closed, after the last run's result
  // file has been deleted; an open drawer leaves everything as it is.
  bool ReadyForAutoRun();
  // Waits out the off time after the last pulse, raises both kick lines, sleeps the pulse
  // width, lowers them, and starts the countdown.
  void Pulse();
  // Reads the sense line and counts the verdict down.
  PollResult Poll();

  // The verdict countdown: set to 5 by each pulse, lowered by each poll tick that shows a
  // verdict.
  int32_t VerdictTicks = 0;

 private:
  HwAccess* hw_;
  Wiring wiring_;
  // When the last pulse ended, for the off time before the next; none before the first.
  std::optional<uint64_t> last_pulse_end_us_;
};

}  // namespace drawer
