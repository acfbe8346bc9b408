#include "app/IOApp.h"
#include "framework/inifiles.h"
#include "os/services.h"
#include "profiles/profile.h"

namespace {
constexpr const char* kConfigFile = "CONFIG.INI";
}

void TForm1::LoadConfig() {
  // The file is taken from the directory current at start, never the program's folder.
  const std::string path = os::GetCurrentDir() + os::Current().PathDelimiter() + kConfigFile;
  if (os::FileExists(path)) {
    const vcl::TIniFile ini(path);
    ModelName = ini.ReadString("CONFIG", "ModelName", "");
    TestProjectName = ini.ReadString("CONFIG", "TestProjectName", "");
    AutoClose = ini.ReadInteger("CONFIG", "AutoClose", 0);
    AutoRun = ini.ReadInteger("CONFIG", "AutoRun", 0);
    isCreateLog = ini.ReadInteger("CONFIG", "isCreateLog", 0);
    isLogForSW = ini.ReadInteger("CONFIG", "isLogForSW", 0);
    Signal1_GPIO = ini.ReadInteger("TILLKICK", "Signal1_GPIO", 0);
    Signal2_GPIO = ini.ReadInteger("TILLKICK", "Signal2_GPIO", 0);
    DrawStatus_GPIO = ini.ReadInteger("TILLKICK", "DrawStatus_GPIO", 0);
  }
  // The board's wiring is fixed; the file's pin keys never take effect.
  ApplyFixedPins();
}

void TForm1::ApplyFixedPins() {
  Signal1_GPIO = BuildProfile().signal1_gpio;
  Signal2_GPIO = BuildProfile().signal2_gpio;
  DrawStatus_GPIO = BuildProfile().draw_status_gpio;
}
