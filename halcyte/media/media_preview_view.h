#pragma once

// The webcam and microphone preview of the profile settings window: the
// mirrored camera picture with the profile's overlays (and the "No camera"
// placeholder), the microphone's level bar, and the "Camera",
// "Microphone" and "Speaker" pickers headed by "Default". The three device
// choices are bindings: the view shows the host's values and reports the
// user's changes through the callbacks. Appearing starts the enabled camera
// and meter; disappearing stops camera, meter and processor. Main thread.

#include <QWidget>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "SandboxEngine/vmconfig/profile_enums.h"
#include "SandboxEngine/vmconfig/webcam_effects.h"
#include "halcyte/media/media_preview_model.h"

class QLabel;

namespace halcyte {

class DevicePicker;
class MicLevelBar;
class PreviewPicture;

class MediaPreviewView final : public QWidget {
 public:
  struct Settings {
    std::optional<std::string> webcamDeviceID;
    std::optional<std::string> microphoneDeviceID;
    std::optional<std::string> speakerDeviceID;
    bool enableWebcam = true;
    bool enableMicrophone = true;
    WebcamQuality webcamQuality = WebcamQuality::medium;
    WebcamEffects webcamEffects;
  };
  using DeviceChanged = std::function<void(const std::optional<std::string>&)>;

  MediaPreviewView(MediaPreviewServices services, Settings settings, QWidget* parent = nullptr);
  ~MediaPreviewView() override;

  // The bindings' writes back to the host.
  DeviceChanged onWebcamDeviceIDChanged;
  DeviceChanged onMicrophoneDeviceIDChanged;
  DeviceChanged onSpeakerDeviceIDChanged;

  // The host's values; a change of the enabling switches or the quality
  // takes effect at once (never for the values given at construction).
  void setWebcamDeviceID(const std::optional<std::string>& id);
  void setMicrophoneDeviceID(const std::optional<std::string>& id);
  void setSpeakerDeviceID(const std::optional<std::string>& id);
  void setEnableWebcam(bool enable);
  void setEnableMicrophone(bool enable);
  void setWebcamQuality(WebcamQuality quality);
  void setWebcamEffects(const WebcamEffects& effects);
  const Settings& settings() const { return settings_; }

  MediaPreviewModel& preview() { return *preview_; }
  PreviewPicture* picture() const { return picture_; }
  DevicePicker* cameraPicker() const { return cameraPicker_; }
  DevicePicker* microphonePicker() const { return microphonePicker_; }
  DevicePicker* speakerPicker() const { return speakerPicker_; }
  MicLevelBar* levelBar() const { return levelBar_; }

 protected:
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;

 private:
  void updateSections();

  Settings settings_;
  std::unique_ptr<MediaPreviewModel> preview_;
  QWidget* cameraSection_ = nullptr;
  QWidget* microphoneSection_ = nullptr;
  PreviewPicture* picture_ = nullptr;
  DevicePicker* cameraPicker_ = nullptr;
  DevicePicker* microphonePicker_ = nullptr;
  DevicePicker* speakerPicker_ = nullptr;
  MicLevelBar* levelBar_ = nullptr;
  MediaPreviewModel::ObserverId observer_ = 0;
  bool appeared_ = false;
};

}  // namespace halcyte
