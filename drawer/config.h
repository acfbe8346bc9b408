// The configuration stage: what the profile and, for a profile that reads it, CONFIG.INI
// say, as one value the window takes into its fields.
#pragma once

#include <cstdint>
#include <string>

struct Profile;

namespace drawer {

// The nine fields, by the names the window gives them; empty texts and zeros by default.
struct Config {
  std::string ModelName;
  std::string TestProjectName;
  int32_t AutoRun = 0;
  int32_t AutoClose = 0;
  int32_t isCreateLog = 0;
  int32_t isLogForSW = 0;
  int32_t Signal1_GPIO = 0;
  int32_t Signal2_GPIO = 0;
  int32_t DrawStatus_GPIO = 0;
};

// CONFIG.INI of the directory current at start, when there is one, then the profile's pins.
Config LoadConfig(const Profile& profile);
// Nothing read: the defaults with the profile's pins.
Config FixedPins(const Profile& profile);

}  // namespace drawer
