#include "drawer/config.h"

#include "framework/inifiles.h"
#include "os/services.h"
#include "profiles/profile.h"

namespace drawer {

namespace {

constexpr const char* kConfigFile = "CONFIG.INI";

// The board's wiring is fixed; the file's pin keys never take effect.
Config WithFixedPins(Config config, const Profile& profile) {
  config.Signal1_GPIO = profile.signal1_gpio;
  config.Signal2_GPIO = profile.signal2_gpio;
  config.DrawStatus_GPIO = profile.draw_status_gpio;
  return config;
}

}  // namespace

Config LoadConfig(const Profile& profile) {
  Config config;
  // The file is taken from the directory current at start, never the program's folder.
  const std::string path = os::GetCurrentDir() + os::Current().PathDelimiter() + kConfigFile;
  if (os::FileExists(path)) {
    const vcl::TIniFile ini(path);
    config.ModelName = ini.ReadString("CONFIG", "ModelName", "");
    config.TestProjectName = ini.ReadString("CONFIG", "TestProjectName", "");
    config.AutoClose = ini.ReadInteger("CONFIG", "AutoClose", 0);
    config.AutoRun = ini.ReadInteger("CONFIG", "AutoRun", 0);
    config.isCreateLog = ini.ReadInteger("CONFIG", "isCreateLog", 0);
    config.isLogForSW = ini.ReadInteger("CONFIG", "isLogForSW", 0);
    config.Signal1_GPIO = ini.ReadInteger("TILLKICK", "Signal1_GPIO", 0);
    config.Signal2_GPIO = ini.ReadInteger("TILLKICK", "Signal2_GPIO", 0);
    config.DrawStatus_GPIO = ini.ReadInteger("TILLKICK", "DrawStatus_GPIO", 0);
  }
  return WithFixedPins(config, profile);
}

Config FixedPins(const Profile& profile) { return WithFixedPins({}, profile); }

}  // namespace drawer
