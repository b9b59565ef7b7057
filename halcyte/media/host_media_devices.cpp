/*
 * Turns the backend's raw entries into the picker lists by filtering, in the backend's order, and
 * accepts a choice only when its id is in the list of that kind at that moment. Because the
 * setters go through the same filtered lists, whatever the lists hide cannot be chosen either. A
 * recorded choice is not checked again when its device later disappears.
 */
#include "halcyte/media/host_media_devices.h"

#include <algorithm>

namespace halcyte {
namespace {

using Kind = MediaDeviceBackend::Kind;

// The size check comes first because the subtraction would wrap around for a text shorter than the
// suffix.
bool endsWith(const std::string& text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

bool contains(const std::vector<MediaDevice>& devices, const std::string& id) {
  return std::any_of(devices.begin(), devices.end(), [&](const MediaDevice& device) { return device.id == id; });
}

}  // namespace

HostMediaDevices::HostMediaDevices(std::shared_ptr<MediaDeviceBackend> backend) : backend_(std::move(backend)) {}

std::shared_ptr<HostMediaDevices> HostMediaDevices::shared() {
  static const auto devices = std::make_shared<HostMediaDevices>(makeQtMediaDeviceBackend());
  return devices;
}

std::vector<MediaDevice> HostMediaDevices::cameras() const {
  std::vector<MediaDevice> list;
  for (auto& entry : backend_->devices(Kind::camera))
    if (!entry.id.empty() && !entry.name.empty()) list.push_back({entry.id, entry.name});
  return list;
}

std::vector<MediaDevice> HostMediaDevices::microphones() const {
  std::vector<MediaDevice> list;
  // An id such as alsa_output.usb-headset.monitor is dropped by its suffix, whatever its name
  // says.
  for (auto& entry : backend_->devices(Kind::audioInput))
    if (!entry.id.empty() && !entry.name.empty() && !endsWith(entry.id, ".monitor"))
      list.push_back({entry.id, entry.name});
  return list;
}

std::vector<MediaDevice> HostMediaDevices::speakers() const {
  std::vector<MediaDevice> list;
  for (auto& entry : backend_->devices(Kind::audioOutput))
    if (entry.channels > 0 && !entry.id.empty() && !entry.name.empty()) list.push_back({entry.id, entry.name});
  return list;
}

void HostMediaDevices::setDefaultAudioInput(const std::string& deviceID) {
  if (contains(microphones(), deviceID)) audioInput_ = deviceID;
}

void HostMediaDevices::setDefaultAudioOutput(const std::string& deviceID) {
  if (contains(speakers(), deviceID)) audioOutput_ = deviceID;
}

}  // namespace halcyte
