// The Media page: which blocks the three switches show, the camera's
// qualities, the volume slider and the effects sheet's writes.

#include <algorithm>
#include <cmath>

#include "halcyte/profile-settings/profile_settings_model.h"

namespace halcyte {

ProfileSettingsModel::MediaBlocks ProfileSettingsModel::mediaBlocks() const {
  const auto& s = draft_.settings;
  return {s.enableAudio, s.enableWebcam, s.enableMicrophone, !s.enableMicrophone};
}

std::vector<WebcamQuality> ProfileSettingsModel::qualityOptions() const {
  std::vector<WebcamQuality> supported;
  if (env_.supportedQualities) supported = env_.supportedQualities(draft_.settings.webcamDeviceID);
  std::vector<WebcamQuality> ordered;
  for (WebcamQuality quality : allCases<WebcamQuality>()) {
    if (std::find(supported.begin(), supported.end(), quality) != supported.end()) ordered.push_back(quality);
  }
  // No camera at all still offers the high preset.
  if (ordered.empty()) ordered.push_back(WebcamQuality::high);
  return ordered;
}

void ProfileSettingsModel::setAudioVolume(double value) {
  if (!std::isfinite(value)) return;
  auto percent = std::int64_t(std::trunc(std::clamp(value, 0.0, 100.0)));
  editSettings([&](ProfileSettings& settings) { settings.audioVolume = percent; });
}

void ProfileSettingsModel::setWebcamEffects(const WebcamEffects& effects) {
  editSettings([&](ProfileSettings& settings) { settings.webcamEffects = effects; });
}

}  // namespace halcyte
