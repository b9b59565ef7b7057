// The device lists of Qt Multimedia: cameras from the video inputs, and
// PulseAudio's sources and sinks from the audio inputs and outputs (their
// ids are the sound server's device names).

#include <QAudioDevice>
#include <QCameraDevice>
#include <QMediaDevices>

#include "halcyte/media/host_media_devices.h"

namespace halcyte {
namespace {

class QtMediaDeviceBackend final : public MediaDeviceBackend {
 public:
  std::vector<Entry> devices(Kind kind) override {
    std::vector<Entry> entries;
    if (kind == Kind::camera) {
      for (const QCameraDevice& camera : QMediaDevices::videoInputs())
        entries.push_back({camera.id().toStdString(), camera.description().toStdString(), 0});
      return entries;
    }
    const QList<QAudioDevice> audio =
        kind == Kind::audioInput ? QMediaDevices::audioInputs() : QMediaDevices::audioOutputs();
    for (const QAudioDevice& device : audio)
      entries.push_back({device.id().toStdString(), device.description().toStdString(), device.maximumChannelCount()});
    return entries;
  }
};

}  // namespace

std::shared_ptr<MediaDeviceBackend> makeQtMediaDeviceBackend() { return std::make_shared<QtMediaDeviceBackend>(); }

}  // namespace halcyte
