/*
 * Defines the KR50 profile: its labels, window position, kick pins 36 and 37, sense pin 1, a 300
 * ms pulse, and a configuration-file stage.
 */
#include "profiles/profile.h"

namespace profiles {

const Profile& KR50() {
  static constexpr Profile kProfile{
      .name = "KR50",
      .version_text = "V1.2.1_WIO",
      .model_text = "PTV-KR50",
      .window_left = 228,
      .window_top = 143,
      .signal1_gpio = 36,
      .signal2_gpio = 37,
      .draw_status_gpio = 1,
      .pulse_ms = 300,
      .config_stage = Profile::ConfigStage::LoadConfig,
  };
  return kProfile;
}

}  // namespace profiles
