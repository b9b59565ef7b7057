#pragma once

// The host's media devices as the pickers list them: cameras, microphones
// and speakers, each with the id a profile stores and the name shown. The
// platform's lists come through a MediaDeviceBackend (Qt Multimedia in the
// application, testing/fake_media_device_backend.h in tests).

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace halcyte {

struct MediaDevice {
  std::string id;    // a camera's Qt device id; for audio the PulseAudio source or sink name
  std::string name;  // the device's description
  bool operator==(const MediaDevice&) const = default;
};

class MediaDeviceBackend {
 public:
  enum class Kind { camera, audioInput, audioOutput };
  // One device as the platform reports it; an empty id or name is one the
  // platform could not read.
  struct Entry {
    std::string id;
    std::string name;
    int channels = 0;  // the most channels the device offers (audio only)
  };

  virtual ~MediaDeviceBackend() = default;
  // The devices of one kind in the platform's discovery order. Main thread;
  // may block while the platform answers.
  virtual std::vector<Entry> devices(Kind kind) = 0;
};

}  // namespace halcyte

template <>
struct std::hash<halcyte::MediaDevice> {
  std::size_t operator()(const halcyte::MediaDevice& device) const noexcept {
    std::size_t seed = std::hash<std::string>{}(device.id);
    return seed ^ (std::hash<std::string>{}(device.name) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2));
  }
};
