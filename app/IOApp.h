// The main window TForm1. Its members are defined in the subsystem that owns them:
// start-up and close here, the configuration stage, drawer control and diagnostics in
// drawer/. The port and pin operations forward to hw/, below.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/icon.h"
#include "app/state.h"
#include "drawer/drawer.h"
#include "framework/application.h"
#include "framework/forms.h"
#include "framework/sysutils.h"
#include "hw/gpio_bank.h"
#include "hw/pci.h"
#include "hw/port_driver.h"
#include "profiles/profile.h"

class TForm1 : public vcl::TForm {
 public:
  TForm1(vcl::TComponent* Owner, const Profile& profile);
  ~TForm1() override;

  // Controls, created from the layout and owned by the window.
  vcl::TTimer* Timer1;
  vcl::TLabel* MainMsg;
  vcl::TBitBtn* BitBtn1;
  vcl::TLabel* DrawStatus;
  vcl::TButton* Button1;
  vcl::TMemo* Memo1;
  vcl::TLabel* Label1;
  vcl::TImage* Image1;
  vcl::TLabel* Label2;

  // Published: the layout binds these by name, and Rel can be called by name.
  void FormCreate(vcl::TObject* Sender);
  void FormClose(vcl::TObject* Sender, vcl::TCloseAction& Action);
  void Timer1Timer(vcl::TObject* Sender);
  void BitBtn1Click(vcl::TObject* Sender);
  void Button1Click(vcl::TObject* Sender);
  void Rel(int32_t Result);
  const std::vector<vcl::PublishedMethod>& MethodTable() const override;

  // Configuration, filled once by the first start-up stage.
  std::string ModelName;
  std::string TestProjectName;
  int32_t AutoRun = 0;
  int32_t AutoClose = 0;
  int32_t isCreateLog = 0;
  int32_t isLogForSW = 0;
  int32_t Signal1_GPIO = 0;
  int32_t Signal2_GPIO = 0;
  int32_t DrawStatus_GPIO = 0;

  // Configuration stage (drawer/config.cpp).
  void LoadConfig();
  void ApplyFixedPins();

  // Port read and GPIO base discovery (hw/).
  uint32_t ReadPort(uint32_t port);
  uint32_t FindGpioBase();

  // GPIO register bank (hw/).
  bool IsGpioSelected(int32_t pin);
  bool IsGpioInput(int32_t pin);
  bool ReadGpioLevel(int32_t pin);
  bool WriteGpioLevel(int32_t pin, bool level);

  // Pin-role check and arming of the poll (drawer/drawer.cpp).
  void CheckPinRoles();

  const Profile& BuildProfile() const { return profile_; }

 private:
  const Profile& profile_;
  KickSpacing kick_spacing_;
};

extern TForm1* Form1;

// The "Alarm" box with the application's topmost windows normalised around it.
inline void ShowAlarm(const std::string& text) {
  vcl::Application->NormalizeTopMosts();
  vcl::Application->MessageBox(text, "Alarm", vcl::MB_OK);
  vcl::Application->RestoreTopMosts();
}
// The "Alarm" box without the topmost handling, used by start-up.
inline void ShowStartupAlarm(const std::string& text) {
  vcl::Application->MessageBox(text, "Alarm", vcl::MB_OK);
}

// The hardware members hand on to hw/ with the program's access record. Inline, like the
// boxes above, so that drawer/ links against hw/ and not against app/.
inline uint32_t TForm1::ReadPort(uint32_t port) { return ReadPort32(Hardware, port); }
// The KR40 family: the model name, upper-cased, holds "KR40" anywhere.
inline uint32_t TForm1::FindGpioBase() {
  return ::FindGpioBase(Hardware, vcl::Pos("KR40", vcl::UpperCase(ModelName)) > 0);
}
inline bool TForm1::IsGpioSelected(int32_t pin) {
  return TestPinBit(Hardware, pin, &chipset::GpioGroup::use_sel);
}
inline bool TForm1::IsGpioInput(int32_t pin) {
  return TestPinBit(Hardware, pin, &chipset::GpioGroup::io_sel);
}
inline bool TForm1::ReadGpioLevel(int32_t pin) {
  return TestPinBit(Hardware, pin, &chipset::GpioGroup::lvl);
}
inline bool TForm1::WriteGpioLevel(int32_t pin, bool level) {
  return WritePinLevel(Hardware, pin, level);
}

// The window layout with the profile's values filled in, and the logo it shows.
vcl::FormLayout MainWindowLayout(const Profile& profile);
const vcl::TBitmap& ProgramLogo();

// The program's entry: runs the application with the one window, returns 0; 1 when there
// is no display.
int ProgramMain(const Profile& profile);
