// The main window TForm1: start-up, close and the configuration stage in app/IOApp.cpp,
// the window's part of the drawer and of the diagnostics in app/drawer_view.cpp. The
// drawer itself (drawer/) and the hardware (hw/) lie below it and know nothing of it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "drawer/config.h"
#include "drawer/drawer.h"
#include "framework/forms.h"
#include "hw/access.h"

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

  // Configuration stage: the fields from drawer/'s stage of the profile.
  void LoadConfig();
  void ApplyFixedPins();

  // GPIO base discovery on hw/, by the chip family the model name picks.
  uint32_t FindGpioBase();

  // The window's own port read and pin operations, each one line on hw/ with this
  // window's access record. The drawer below works on hw/ itself.
  uint32_t ReadPort(uint32_t port);
  bool IsGpioSelected(int32_t pin);
  bool IsGpioInput(int32_t pin);
  bool ReadGpioLevel(int32_t pin);
  bool WriteGpioLevel(int32_t pin, bool level);

  // Pin-role check, arming of the poll and the automatic run.
  void CheckPinRoles();

  const Profile& BuildProfile() const;

  // The port library (PortDriver), whether it is ready (DriverReady), the GPIO base
  // (GpioBase), and where hw/ says what it must say: this window.
  HwAccess Hardware;
  // Wired by the configuration stage; owns the verdict countdown (VerdictTicks).
  drawer::DrawerControl Drawer{Hardware, {}};

 private:
  const Profile& profile_;
  void TakeConfig(const drawer::Config& config);
};

extern TForm1* Form1;

// The window layout with the profile's values filled in, and the logo it shows.
vcl::FormLayout MainWindowLayout(const Profile& profile);
const vcl::TBitmap& ProgramLogo();

// The program's entry: runs the application with the one window, returns 0; 1 when there
// is no display.
int ProgramMain(const Profile& profile);
