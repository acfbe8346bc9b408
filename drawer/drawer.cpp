#include "drawer/drawer.h"

#include <optional>

#include "app/IOApp.h"
#include "app/alarm.h"
#include "app/state.h"
#include "os/process.h"
#include "os/services.h"
#include "profiles/profile.h"

namespace {
constexpr int32_t kVerdictTicks = 5;
// Closing on the tick that lowers the countdown to 1 gives four counted ticks.
constexpr int32_t kAutoCloseBelow = 2;
constexpr uint64_t kMicrosPerMilli = 1000;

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

void TForm1::CheckPinRoles() {
  const bool roles_ok = IsGpioSelected(Signal1_GPIO) && IsGpioSelected(Signal2_GPIO) &&
                        IsGpioSelected(DrawStatus_GPIO) && !IsGpioInput(Signal1_GPIO) &&
                        !IsGpioInput(Signal2_GPIO) && IsGpioInput(DrawStatus_GPIO);
  if (!roles_ok) {
    ShowStartupAlarm("And till kick relevant chipset set wrong!");
    Timer1->Enabled = false;
    BitBtn1->Enabled = false;
    return;
  }
  Timer1->Enabled = true;
  if (AutoRun == 0) return;

  if (ReadGpioLevel(DrawStatus_GPIO)) return;  // already open: nothing to test
  if (os::FileExists(kResultFile)) os::DeleteFile(kResultFile);
  BitBtn1->Click();
}

void TForm1::BitBtn1Click(vcl::TObject*) {
  if (Hardware.GpioBase == 0) return;
  const uint32_t width = BuildProfile().pulse_ms;
  AwaitOffTime(last_pulse_end_us_, width);
  {
    // Nothing from outside ends or stops the program between raising and lowering.
    const os::SignalHold hold;
    // Each line gets its own read-modify-write; the results are not examined.
    WriteGpioLevel(Signal1_GPIO, true);
    WriteGpioLevel(Signal2_GPIO, true);
    os::Sleep(width);
    WriteGpioLevel(Signal1_GPIO, false);
    WriteGpioLevel(Signal2_GPIO, false);
    last_pulse_end_us_ = os::MonotonicMicros();
  }
  VerdictTicks = kVerdictTicks;
}

void TForm1::Timer1Timer(vcl::TObject*) {
  if (Hardware.GpioBase == 0) return;
  const bool open = ReadGpioLevel(DrawStatus_GPIO);
  if (open) {
    DrawStatus->Caption = "Draw Open";
    if (BitBtn1->Enabled) BitBtn1->Enabled = false;
  } else {
    if (!BitBtn1->Enabled) BitBtn1->Enabled = true;
    DrawStatus->Caption = "Draw Close";
  }
  if (VerdictTicks != 0) {
    --VerdictTicks;
    MainMsg->Caption = open ? "PASS" : "FAIL";
    if (AutoClose != 0 && VerdictTicks < kAutoCloseBelow) Close();
  }
}
