// The Performance page's rule: WebGL needs GPU acceleration.

#include "halcyte/profile-settings/profile_settings_model.h"

namespace halcyte {

void ProfileSettingsModel::setEnableGPU(bool on) {
  if (draft_.settings.enableGPU == on) return;
  draft_.settings.enableGPU = on;
  // Turning it on again leaves WebGL off; the renderer switch keeps its value either way.
  if (!on) draft_.settings.enableWebGL = false;
  notify({Field::draft});
}

}  // namespace halcyte
