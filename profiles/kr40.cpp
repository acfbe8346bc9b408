/*
 * Defines the KR40 profile: its labels, window position, kick pins 26 and 28, sense pin 22, a 200
 * ms pulse, and fixed pins with no configuration file.
 */
#include "profiles/profile.h"

namespace profiles {

const Profile& KR40() {
  static constexpr Profile kProfile{
      .name = "KR40",
      .version_text = "V1.2.2_WIO",
      .model_text = "PTV-KR40",
      .window_left = 195,
      .window_top = 110,
      .signal1_gpio = 26,
      .signal2_gpio = 28,
      .draw_status_gpio = 22,
      .pulse_ms = 200,
      .config_stage = Profile::ConfigStage::ApplyFixedPins,
  };
  return kProfile;
}

}  // namespace profiles
