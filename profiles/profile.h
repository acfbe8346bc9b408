// What differs between the two deliverables. Exactly one profile is linked into each.
#pragma once

#include <cstdint>

struct Profile {
  enum class ConfigStage { LoadConfig, ApplyFixedPins };

  const char* name;          // "KR50" or "KR40"
  const char* version_text;  // Label1
  const char* model_text;    // Label2
  int window_left;
  int window_top;
  int32_t signal1_gpio;      // first drawer-kick pin
  int32_t signal2_gpio;      // second drawer-kick pin
  int32_t draw_status_gpio;  // drawer-sense pin
  uint32_t pulse_ms;         // width of the drawer pulse
  ConfigStage config_stage;
};

namespace profiles {
const Profile& KR50();
const Profile& KR40();
}  // namespace profiles
