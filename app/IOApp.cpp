/*
 * Builds the main window and runs its start-up and close. The constructor lays out the controls
 * from the profile and points the hardware record's message, alarm and status outputs at this
 * window. FormCreate fills the configuration, builds the drawer from its pins, binds and starts
 * the port library, finds the GPIO base and checks pin roles. FormClose stops the poll before
 * releasing the library. MethodTable lets the layout's handler names reach these methods.
 */
#include "app/IOApp.h"

#include "app/alarm.h"
#include "framework/application.h"
#include "hw/gpio_bank.h"
#include "hw/pci.h"
#include "hw/port_driver.h"
#include "profiles/profile.h"

TForm1* Form1 = nullptr;

TForm1::TForm1(vcl::TComponent* Owner, const Profile& profile)
    : vcl::TForm(Owner), profile_(profile) {
  // The layout creates the controls, so it must run before the lookups below find each one by its
  // layout name.
  LoadLayout(MainWindowLayout(profile));
  Timer1 = Field<vcl::TTimer>("Timer1");
  MainMsg = Field<vcl::TLabel>("MainMsg");
  BitBtn1 = Field<vcl::TBitBtn>("BitBtn1");
  DrawStatus = Field<vcl::TLabel>("DrawStatus");
  Button1 = Field<vcl::TButton>("Button1");
  Memo1 = Field<vcl::TMemo>("Memo1");
  Label1 = Field<vcl::TLabel>("Label1");
  Image1 = Field<vcl::TImage>("Image1");
  Label2 = Field<vcl::TLabel>("Label2");
  Hardware.message = vcl::ShowMessage;
  Hardware.alarm = ShowAlarm;
  // The status output lands on the bottom message line, the same label the poll later writes PASS
  // or FAIL into.
  Hardware.status = [this](const std::string& text) { MainMsg->Caption = text; };
}

TForm1::~TForm1() = default;

const Profile& TForm1::BuildProfile() const { return profile_; }

// Both configuration stages end here, so every field below is overwritten whichever stage runs.
void TForm1::TakeConfig(const drawer::Config& config) {
  ModelName = config.ModelName;
  TestProjectName = config.TestProjectName;
  AutoRun = config.AutoRun;
  AutoClose = config.AutoClose;
  isCreateLog = config.isCreateLog;
  isLogForSW = config.isLogForSW;
  Signal1_GPIO = config.Signal1_GPIO;
  Signal2_GPIO = config.Signal2_GPIO;
  DrawStatus_GPIO = config.DrawStatus_GPIO;
}

void TForm1::LoadConfig() { TakeConfig(drawer::LoadConfig(BuildProfile())); }

void TForm1::ApplyFixedPins() { TakeConfig(drawer::FixedPins(BuildProfile())); }

uint32_t TForm1::FindGpioBase() { return ::FindGpioBase(Hardware, FamilyForModel(ModelName)); }

uint32_t TForm1::ReadPort(uint32_t port) { return ReadPort32(Hardware, port); }

bool TForm1::IsGpioSelected(int32_t pin) {
  return TestPinBit(Hardware, pin, &chipset::GpioGroup::use_sel);
}

bool TForm1::IsGpioInput(int32_t pin) {
  return TestPinBit(Hardware, pin, &chipset::GpioGroup::io_sel);
}

bool TForm1::ReadGpioLevel(int32_t pin) {
  return TestPinBit(Hardware, pin, &chipset::GpioGroup::lvl);
}

bool TForm1::WriteGpioLevel(int32_t pin, bool level) { return WritePinLevel(Hardware, pin, level); }

const std::vector<vcl::PublishedMethod>& TForm1::MethodTable() const {
  // Built once on first use; the names must match the handler strings in the layout, such as
  // "Timer1Timer", or a handler stays unbound.
  static const std::vector<vcl::PublishedMethod> table = {
      vcl::Publish("FormCreate", &TForm1::FormCreate),
      vcl::Publish("FormClose", &TForm1::FormClose),
      vcl::Publish("Timer1Timer", &TForm1::Timer1Timer),
      vcl::Publish("BitBtn1Click", &TForm1::BitBtn1Click),
      vcl::Publish("Button1Click", &TForm1::Button1Click),
      vcl::Publish("Rel", &TForm1::Rel),
  };
  return table;
}

void TForm1::FormCreate(vcl::TObject*) {
  // The profile alone picks the stage: read the configuration, or take its fixed pins.
  if (BuildProfile().config_stage == Profile::ConfigStage::LoadConfig) {
    LoadConfig();
  } else {
    ApplyFixedPins();
  }
  // Built after the stage so it gets the pins just set; a nonzero AutoClose becomes true.
  Drawer = drawer::DrawerControl(Hardware, {Signal1_GPIO, Signal2_GPIO, DrawStatus_GPIO,
                                            BuildProfile().pulse_ms, AutoClose != 0});

  Hardware.DriverReady = BindPortDriver(Hardware);
  // Without a bound library nothing later may run, so this failure returns at once.
  if (!Hardware.DriverReady) {
    vcl::Application->Terminate();
    return;
  }
  Hardware.DriverReady = Hardware.PortDriver.InitializeWinIo();
  if (!Hardware.DriverReady) {
    vcl::ShowMessage("WinIO init error!");
    // The quit request only ends the loop; the remaining stages still run.
    vcl::Application->Terminate();
  }

  DrawStatus->Caption = "";
  // For example, model "KR40" and project "Line3" give the title "KR40  Line3".
  Caption = ModelName + "  " + TestProjectName;

  Hardware.GpioBase = FindGpioBase();
  // A base of 0 means none was found; with the timer and the send button left disabled, no handler
  // reaches the pins.
  if (Hardware.GpioBase == 0) {
    ShowStartupAlarm("Unable to get GPIO address, please check the chipset Settings!");
    Timer1->Enabled = false;
    BitBtn1->Enabled = false;
    return;
  }
  // Only this step enables the poll timer, and only when the pin roles pass.
  CheckPinRoles();
}

void TForm1::FormClose(vcl::TObject*, vcl::TCloseAction&) {
  // No poll tick may reach the hardware once the library is going away, not even one
  // dispatched while the release's error box is open.
  Timer1->Enabled = false;
  ReleasePortDriver(Hardware);
}
