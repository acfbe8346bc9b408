// The window's part of the drawer and of the diagnostics: captions, Enabled, the alarm and
// the programmatic click. What the lines do is drawer/'s.
#include "app/IOApp.h"
#include "app/alarm.h"
#include "drawer/diagnostics.h"

void TForm1::CheckPinRoles() {
  // A failed role check leaves both the poll and the send button off, so the window shows the
  // alarm and then does nothing more.
  if (!Drawer.CheckRoles()) {
    ShowStartupAlarm("And till kick relevant chipset set wrong!");
    Timer1->Enabled = false;
    BitBtn1->Enabled = false;
    return;
  }
  Timer1->Enabled = true;
  if (AutoRun == 0) return;
  // The programmatic click takes the same path as a user's, through BitBtn1Click to the pulse.
  if (Drawer.ReadyForAutoRun()) BitBtn1->Click();
}

void TForm1::BitBtn1Click(vcl::TObject*) {
  if (Hardware.GpioBase == 0) return;
  Drawer.Pulse();
}

void TForm1::Timer1Timer(vcl::TObject*) {
  if (Hardware.GpioBase == 0) return;
  const drawer::PollResult tick = Drawer.Poll();
  if (tick.open) {
    DrawStatus->Caption = "Draw Open";
    // The send button is off while the drawer reads open, so no pulse can be sent then.
    if (BitBtn1->Enabled) BitBtn1->Enabled = false;
  } else {
    if (!BitBtn1->Enabled) BitBtn1->Enabled = true;
    DrawStatus->Caption = "Draw Close";
  }
  if (tick.counted) {
    // An open drawer at the counted tick is a pass, a closed one a fail; closing runs FormClose.
    MainMsg->Caption = tick.open ? "PASS" : "FAIL";
    if (tick.close_now) Close();
  }
}

void TForm1::Button1Click(vcl::TObject*) {
  for (const std::string& line : drawer::RegisterDump(Hardware)) Memo1->Lines.Add(line);
}

void TForm1::Rel(int32_t Result) {
  // Cleared first so the saved file holds only this result's lines.
  Memo1->Lines.Clear();
  for (const std::string& line : drawer::ResultLines(Result)) Memo1->Lines.Add(line);
  Memo1->Lines.SaveToFile(kResultFile);
}
