#pragma once

// What the profile settings editor works with besides its inputs: the
// model's collaborators, the alert presenter of its sheets, the media
// preview's services and the webcam effects sheet's environment.

#include <functional>
#include <memory>

#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/media/host_media_devices.h"
#include "halcyte/media/media_preview_model.h"
#include "halcyte/media/webcam_effects_view.h"
#include "halcyte/profile-settings/file_chooser.h"
#include "halcyte/profile-settings/profile_settings_model.h"

namespace halcyte {

struct ProfileSettingsEnvironment {
  ProfileSettingsModel::Environment model;
  AlertPresenter& alerts;
  // The device lists of the speaker picker.
  std::shared_ptr<HostMediaDevices> devices;
  // A fresh set for each media preview (each has a camera of its own); none: no preview.
  std::function<MediaPreviewServices()> previewServices;
  // The effects sheet's; none: the sheet cannot open.
  std::function<WebcamEffectsEnvironment()> effectsEnvironment;
  // The imports' file chooser over a window; none: a file dialog.
  std::function<std::unique_ptr<FileChooser>(QWidget* parent)> fileChooser;

  // The application's: the standard defaults, the VirusTotal service, the
  // host's interfaces, Qt cameras and devices, and the answer of the
  // renderer's capability probe run at start-up (none yet: no renderer).
  static ProfileSettingsEnvironment application(MainExecutor& executor, UserDefaults& defaults,
                                                AlertPresenter& alerts);
};

}  // namespace halcyte
