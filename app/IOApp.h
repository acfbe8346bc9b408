// The main window TForm1. The class is declared here and its members are defined in the
// subsystem that owns them: start-up and close in app/IOApp.cpp, the hardware members in
// app/hardware.cpp, the configuration stage, drawer control and diagnostics in drawer/.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/forms.h"

struct Profile;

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

  // Port read and GPIO base discovery (app/hardware.cpp, on hw/).
  uint32_t ReadPort(uint32_t port);
  uint32_t FindGpioBase();

  // GPIO register bank (app/hardware.cpp, on hw/).
  bool IsGpioSelected(int32_t pin);
  bool IsGpioInput(int32_t pin);
  bool ReadGpioLevel(int32_t pin);
  bool WriteGpioLevel(int32_t pin, bool level);

  // Pin-role check and arming of the poll (drawer/drawer.cpp).
  void CheckPinRoles();

  const Profile& BuildProfile() const;

 private:
  const Profile& profile_;
  // When the last pulse ended, for the off time before the next (drawer/drawer.cpp); none
  // before the first.
  std::optional<uint64_t> last_pulse_end_us_;
};

extern TForm1* Form1;

// The window layout with the profile's values filled in, and the logo it shows.
vcl::FormLayout MainWindowLayout(const Profile& profile);
const vcl::TBitmap& ProgramLogo();

// The program's entry: runs the application with the one window, returns 0; 1 when there
// is no display.
int ProgramMain(const Profile& profile);
