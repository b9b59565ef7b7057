#pragma once

// The microphone level of the media preview: the RMS of channel 0 of each
// buffer of about 1024 frames, times 4, clipped to 1. No smoothing or peak
// hold; each buffer's level replaces the last. The application meters with
// Qt Multimedia's QAudioSource on the chosen input device itself (never by
// changing the desktop's default input).

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace halcyte {

struct AudioBufferFormat {
  enum class Sample { unknown, uint8, int16, int32, float32 };
  Sample sample = Sample::unknown;
  int channelCount = 0;  // interleaved
  int sampleRate = 0;

  int bytesPerSample() const;
  int bytesPerFrame() const { return bytesPerSample() * channelCount; }
  // A format that can be metered: a known sample type, channels and a rate.
  bool meterable() const { return sample != Sample::unknown && channelCount > 0 && sampleRate > 0; }
};

// min(4 × sqrt(S / n), 1) over the n whole frames of `data`, S the sum of
// the squares of channel 0's samples (scaled to -1...1); 0 without frames or
// channels.
float microphoneLevel(std::span<const std::byte> data, const AudioBufferFormat& format);

class MicrophoneMeter {
 public:
  static constexpr int kFramesPerBuffer = 1024;
  using LevelHandler = std::function<void(float level)>;  // main thread

  virtual ~MicrophoneMeter() = default;
  // Meters the input `deviceID` (none, or an unknown id: the default
  // input). False when there is nothing to meter: a format without rate or
  // channels (silently) or a capture that fails to start (logged as
  // "[MediaPreview] failed to start audio engine: …").
  virtual bool start(const std::optional<std::string>& deviceID, LevelHandler onLevel) = 0;
  // No level arrives once this returns. Idempotent.
  virtual void stop() = 0;
};

// QAudioSource (halcyte/media/qt_microphone_meter.cpp).
std::unique_ptr<MicrophoneMeter> makeQtMicrophoneMeter();

}  // namespace halcyte
