#pragma once

// The host's cameras, microphones and speakers for the pickers, asked
// afresh on every call (nothing is cached or observed), and the audio
// devices the user chose. Choosing a device never touches the desktop's
// default source or sink: the choice is recorded here, the preview meters
// that device directly, and a VM's audio is handed the device names
// itself, so nothing system-wide changes and nothing needs restoring.
//
// Lists: entries whose id or name cannot be read are left out;
// microphones leave out the sound server's monitor sources (the playback
// of a sink, not an input); speakers are the devices with at least one
// output channel, so a headset is listed as both and an input-only device
// is no speaker. Main thread.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/media/media_device.h"

namespace halcyte {

class HostMediaDevices {
 public:
  explicit HostMediaDevices(std::shared_ptr<MediaDeviceBackend> backend);

  // The application's devices over Qt Multimedia, shared by every view.
  static std::shared_ptr<HostMediaDevices> shared();

  std::vector<MediaDevice> cameras() const;
  std::vector<MediaDevice> microphones() const;
  std::vector<MediaDevice> speakers() const;

  // Records the microphone (speaker) with that id as the chosen one; an id
  // that names no current microphone (speaker) changes nothing.
  void setDefaultAudioInput(const std::string& deviceID);
  void setDefaultAudioOutput(const std::string& deviceID);

  // The recorded choices; none until one is made.
  const std::optional<std::string>& audioInput() const { return audioInput_; }
  const std::optional<std::string>& audioOutput() const { return audioOutput_; }

 private:
  std::shared_ptr<MediaDeviceBackend> backend_;
  std::optional<std::string> audioInput_;
  std::optional<std::string> audioOutput_;
};

// The Qt Multimedia backend (halcyte/media/qt_media_device_backend.cpp).
std::shared_ptr<MediaDeviceBackend> makeQtMediaDeviceBackend();

}  // namespace halcyte
