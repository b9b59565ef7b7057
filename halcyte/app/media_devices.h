#pragma once

// The host's default audio devices (the sound server's default source and
// sink). A session whose profile names its microphone or speaker makes that
// device the default while it runs; AudioDefaultsChange puts the previous
// default back when the session ends. Calls block briefly; main sequence.

#include <memory>
#include <optional>
#include <string>

namespace halcyte {

class MediaDevices {
 public:
  enum class Direction { input, output };

  virtual ~MediaDevices() = default;

  // The name of the current default device; none when unknown.
  virtual std::optional<std::string> defaultDevice(Direction direction) = 0;
  // Makes the device with that name the default; does nothing when no
  // device matches (or the name is not a device name at all).
  virtual void setDefaultDevice(Direction direction, const std::string& deviceID) = 0;

  // The sound server through `pactl` (PulseAudio, or PipeWire's pulse server).
  static std::shared_ptr<MediaDevices> soundServer();
  // True for a name that can be handed to the sound server: printable, at
  // most 256 bytes, and not beginning with '-' (which would read as an option).
  static bool isDeviceName(const std::string& deviceID);
};

// One session's change of the defaults: made at construction, undone by
// restore() (or the destructor), which puts each replaced default back unless
// something else has changed it since.
class AudioDefaultsChange {
 public:
  AudioDefaultsChange(std::shared_ptr<MediaDevices> devices, std::optional<std::string> input,
                      std::optional<std::string> output);
  ~AudioDefaultsChange();
  AudioDefaultsChange(const AudioDefaultsChange&) = delete;
  AudioDefaultsChange& operator=(const AudioDefaultsChange&) = delete;

  void restore();
  bool changedAnything() const { return input_.has_value() || output_.has_value(); }

 private:
  struct Change {
    std::string previous;
    std::string chosen;
  };
  void apply(MediaDevices::Direction direction, const std::optional<std::string>& device,
             std::optional<Change>& change);

  std::shared_ptr<MediaDevices> devices_;
  std::optional<Change> input_, output_;
};

}  // namespace halcyte
