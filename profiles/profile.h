// What differs between the deliverables. Exactly one profile is linked into each program;
// the list of them is the files of this folder (profiles/list.cmake).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "profiles/list.h"  // generated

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

// One function per profile file, named as the file in capitals: KR50(), KR40().
#define TILLKICK_DECLARE_PROFILE(NAME) const Profile& NAME();
TILLKICK_PROFILE_LIST(TILLKICK_DECLARE_PROFILE)
#undef TILLKICK_DECLARE_PROFILE

// Every profile, in the order of the list (tk_profiles_all only).
std::span<const Profile* const> All();
// The profile of that name in lower case, as folders and scripts name it ("kr50"); none
// for another text.
const Profile* ByName(std::string_view name);

}  // namespace profiles
