#include "drawer/drawer.h"

#include "hw/chipset.h"
#include "hw/gpio_bank.h"
#include "os/process.h"
#include "os/services.h"

namespace drawer {

namespace {

constexpr int32_t kVerdictTicks = 5;
// Closing on the tick that lowers the countdown to 1 gives four counted ticks.
constexpr int32_t kAutoCloseBelow = 2;
constexpr uint64_t kMicrosPerMilli = 1000;

bool IsGpioSelected(HwAccess& hw, int32_t pin) {
  return TestPinBit(hw, pin, &chipset::GpioGroup::use_sel);
}
bool IsGpioInput(HwAccess& hw, int32_t pin) {
  return TestPinBit(hw, pin, &chipset::GpioGroup::io_sel);
}
bool ReadGpioLevel(HwAccess& hw, int32_t pin) {
  return TestPinBit(hw, pin, &chipset::GpioGroup::lvl);
}

// A pulse's off time is at least its on time, as a printer's drawer-kick command keeps it:
// the solenoid is made for short pulses, and a click that waited in the queue behind a
// pulse must not join it into one long one. Sleeps, on the GUI thread as the pulse does,
// until a pulse of `width_ms` may start.
void AwaitOffTime(const std::optional<uint64_t>& last_end_us, uint32_t width_ms) {
  if (!last_end_us) return;
  const uint64_t off_us = uint64_t{width_ms} * kMicrosPerMilli;
  for (;;) {
    const uint64_t since = os::MonotonicMicros() - *last_end_us;
    if (since >= off_us) return;
    const uint64_t left_us = off_us - since;
    os::Sleep(static_cast<uint32_t>((left_us + kMicrosPerMilli - 1) / kMicrosPerMilli));
  }
}

}  // namespace

bool DrawerControl::CheckRoles() {
  HwAccess& hw = *hw_;
  const Wiring& w = wiring_;
  return IsGpioSelected(hw, w.signal1) && IsGpioSelected(hw, w.signal2) &&
         IsGpioSelected(hw, w.sense) && !IsGpioInput(hw, w.signal1) &&
         !IsGpioInput(hw, w.signal2) && IsGpioInput(hw, w.sense);
}

bool DrawerControl::ReadyForAutoRun() {
  if (ReadGpioLevel(*hw_, wiring_.sense)) return false;  // already open: nothing to test
  if (os::FileExists(kResultFile)) os::DeleteFile(kResultFile);
  return true;
}

void DrawerControl::Pulse() {
  HwAccess& hw = *hw_;
  const uint32_t width = wiring_.pulse_ms;
  AwaitOffTime(last_pulse_end_us_, width);
  {
    // Nothing from outside ends or stops the program between raising and lowering.
    const os::SignalHold hold;
    // Each line gets its own read-modify-write; the results are not examined.
    WritePinLevel(hw, wiring_.signal1, true);
    WritePinLevel(hw, wiring_.signal2, true);
    os::Sleep(width);
    WritePinLevel(hw, wiring_.signal1, false);
    WritePinLevel(hw, wiring_.signal2, false);
    last_pulse_end_us_ = os::MonotonicMicros();
  }
  VerdictTicks = kVerdictTicks;
}

PollResult DrawerControl::Poll() {
  PollResult result;
  result.open = ReadGpioLevel(*hw_, wiring_.sense);
  if (VerdictTicks != 0) {
    --VerdictTicks;
    result.counted = true;
    result.close_now = wiring_.auto_close && VerdictTicks < kAutoCloseBelow;
  }
  return result;
}

}  // namespace drawer
