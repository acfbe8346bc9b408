#include "drawer/drawer.h"

#include "app/IOApp.h"
#include "hw/gpio_base.h"
#include "os/process.h"
#include "os/services.h"

int32_t VerdictTicks = 0;

namespace {
constexpr int32_t kVerdictTicks = 5;
// Closing on the tick that lowers the countdown to 1 gives four counted ticks.
constexpr int32_t kAutoCloseBelow = 2;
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

void KickSpacing::AwaitOffTime(uint32_t width_ms) const {
  if (!last_end_us_) return;
  const uint64_t off_us = uint64_t{width_ms} * 1000;
  for (;;) {
    const uint64_t since = os::MonotonicMicros() - *last_end_us_;
    if (since >= off_us) return;
    os::Sleep(static_cast<uint32_t>((off_us - since + 999) / 1000));
  }
}

void KickSpacing::PulseEnded() { last_end_us_ = os::MonotonicMicros(); }

void TForm1::BitBtn1Click(vcl::TObject*) {
  if (GpioBase == 0) return;
  const uint32_t width = BuildProfile().pulse_ms;
  kick_spacing_.AwaitOffTime(width);
  {
    // Nothing from outside ends or stops the program between raising and lowering.
    const os::SignalHold hold;
    // Each line gets its own read-modify-write; the results are not examined.
    WriteGpioLevel(Signal1_GPIO, true);
    WriteGpioLevel(Signal2_GPIO, true);
    os::Sleep(width);
    WriteGpioLevel(Signal1_GPIO, false);
    WriteGpioLevel(Signal2_GPIO, false);
    kick_spacing_.PulseEnded();
  }
  VerdictTicks = kVerdictTicks;
}

void TForm1::Timer1Timer(vcl::TObject*) {
  if (GpioBase == 0) return;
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
