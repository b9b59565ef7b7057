#pragma once

// CameraSource for tests of the webcam stream: a camera with scripted
// formats (or none at all) whose frames the test delivers by hand, on the
// calling thread, as the camera's capture thread would.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "BrowserBridges/webcam/camera_source.h"

namespace halcyte::testing {

// A frame of one colour, with `padding` unused bytes at the end of each row.
inline BGRAFrame solidFrame(int width, int height, std::uint8_t b, std::uint8_t g, std::uint8_t r,
                            std::size_t padding = 0) {
  BGRAFrame frame{width, height, static_cast<std::size_t>(width) * 4 + padding, {}};
  frame.pixels.assign(frame.bytesPerRow * static_cast<std::size_t>(height), 0xEE);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = frame.pixels.data() + y * frame.bytesPerRow + 4 * x;
      p[0] = b, p[1] = g, p[2] = r, p[3] = 255;
    }
  return frame;
}

class FakeCameraSource final : public CameraSource {
 public:
  class Frame final : public CapturedFrame {
   public:
    explicit Frame(std::optional<BGRAFrame> frame) : frame_(std::move(frame)) {}
    std::optional<BGRAFrame> toBGRA() override { return std::move(frame_); }

   private:
    std::optional<BGRAFrame> frame_;
  };

  std::optional<std::vector<CameraFormat>> formats(const std::optional<std::string>& cameraID) override {
    std::lock_guard lock(mutex_);
    askedFor_.push_back(cameraID);
    return formats_;
  }

  Result<void, StartFailure> start(const std::optional<std::string>&, const CameraFormat& format,
                                   FrameHandler onFrame) override {
    std::lock_guard lock(mutex_);
    if (startFailure_) return fail(*startFailure_);
    handler_ = std::move(onFrame);
    started_.push_back(format);
    return {};
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    handler_ = nullptr;
  }

  // Test side.
  void setFormats(std::optional<std::vector<CameraFormat>> formats) {
    std::lock_guard lock(mutex_);
    formats_ = std::move(formats);
  }
  void failStarts(std::optional<StartFailure> failure) {
    std::lock_guard lock(mutex_);
    startFailure_ = failure;
  }
  // Hands a frame to the running capture; false when none runs.
  bool deliver(std::optional<BGRAFrame> frame) {
    FrameHandler handler;
    {
      std::lock_guard lock(mutex_);
      handler = handler_;
    }
    if (!handler) return false;
    handler(std::make_unique<Frame>(std::move(frame)));
    return true;
  }
  bool capturing() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(handler_);
  }
  std::vector<CameraFormat> started() const {
    std::lock_guard lock(mutex_);
    return started_;
  }

 private:
  mutable std::mutex mutex_;
  std::optional<std::vector<CameraFormat>> formats_ = std::vector<CameraFormat>{{1280, 720, 30}};
  std::optional<StartFailure> startFailure_;
  FrameHandler handler_;
  std::vector<CameraFormat> started_;
  std::vector<std::optional<std::string>> askedFor_;
};

}  // namespace halcyte::testing
