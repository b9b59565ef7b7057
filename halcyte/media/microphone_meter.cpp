/*
 * Turns a raw interleaved buffer into one level: the format gives the frame size, the first sample
 * of each frame is scaled to about -1...1, and the squares are averaged. No state is kept between
 * buffers.
 */
#include "halcyte/media/microphone_meter.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace halcyte {
namespace {

template <typename T>
T load(const std::byte* at) {
  T value;
  // Copied because the bytes need not be aligned for T.
  std::memcpy(&value, at, sizeof value);
  return value;
}

double sampleAt(const std::byte* at, AudioBufferFormat::Sample sample) {
  switch (sample) {
    case AudioBufferFormat::Sample::uint8:
      // Unsigned samples rest at 128: 0 becomes -1, 128 becomes 0.
      return (static_cast<double>(load<std::uint8_t>(at)) - 128.0) / 128.0;
    case AudioBufferFormat::Sample::int16:
      return load<std::int16_t>(at) / 32768.0;
    case AudioBufferFormat::Sample::int32:
      return load<std::int32_t>(at) / 2147483648.0;
    case AudioBufferFormat::Sample::float32: {
      float value = load<float>(at);
      // One NaN or infinity would spoil the whole sum, so it counts as silence.
      return std::isfinite(value) ? value : 0.0;
    }
    case AudioBufferFormat::Sample::unknown:
      break;
  }
  return 0;
}

}  // namespace

int AudioBufferFormat::bytesPerSample() const {
  switch (sample) {
    case Sample::uint8:
      return 1;
    case Sample::int16:
      return 2;
    case Sample::int32:
    case Sample::float32:
      return 4;
    case Sample::unknown:
      break;
  }
  return 0;
}

float microphoneLevel(std::span<const std::byte> data, const AudioBufferFormat& format) {
  const int frameBytes = format.bytesPerFrame();
  if (frameBytes <= 0) return 0;
  // Rounds down, so a partial frame at the end is ignored.
  const std::size_t frames = data.size() / static_cast<std::size_t>(frameBytes);
  if (frames == 0) return 0;
  double sum = 0;
  for (std::size_t i = 0; i < frames; ++i) {
    double value = sampleAt(data.data() + i * static_cast<std::size_t>(frameBytes), format.sample);
    sum += value * value;
  }
  // A constant 0.1 gives 0.4; from an RMS of 0.25 upwards the level is 1.
  return static_cast<float>(std::min(4.0 * std::sqrt(sum / static_cast<double>(frames)), 1.0));
}

}  // namespace halcyte
