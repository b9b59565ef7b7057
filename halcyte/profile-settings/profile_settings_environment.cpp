#include "halcyte/profile-settings/profile_settings_environment.h"

#include "BrowserBridges/webcam/webcam_bridge.h"
#include "SandboxEngine/gpu/renderer_capability.h"
#include "halcyte/media/host_camera_source.h"
#include "halcyte/media/microphone_meter.h"
#include "halcyte/profile-settings/virus_total_key_check.h"

namespace halcyte {

ProfileSettingsEnvironment ProfileSettingsEnvironment::application(MainExecutor& executor, UserDefaults& defaults,
                                                                   AlertPresenter& alerts) {
  // The Quality menu asks the cameras through a source of its own, never started.
  std::shared_ptr<CameraSource> cameras = makeHostCameraSource();
  ProfileSettingsModel::Environment model{
      executor,
      defaults,
      virusTotalKeyValidator(executor),
      [] { return VMConfig::bridgedInterfaces(); },
      [cameras](const std::optional<std::string>& cameraID) {
        return WebcamBridge::supportedQualities(*cameras, cameraID);
      },
      // The answer of the probe run at start-up; not known yet reads as no renderer.
      RendererCapability::known().value_or(false),
  };
  return ProfileSettingsEnvironment{
      std::move(model),
      alerts,
      HostMediaDevices::shared(),
      [&executor] {
        MediaPreviewServices services;
        services.main = &executor;
        services.camera = makeHostCameraSource();
        services.devices = HostMediaDevices::shared();
        services.meter = std::shared_ptr<MicrophoneMeter>(makeQtMicrophoneMeter());
        return services;
      },
      [&executor, &alerts] { return WebcamEffectsEnvironment::application(executor, alerts); },
  };
}

}  // namespace halcyte
