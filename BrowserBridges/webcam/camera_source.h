#pragma once

// A host camera, as the webcam bridge uses it: the formats it offers and
// one capture at a time whose frames arrive as they are captured. The
// application's implementation is Qt Multimedia (halcyte/media/); tests
// use testing/fake_camera_source.h.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrowserBridges/webcam/bgra_frame.h"
#include "Platform/core/result.h"

namespace halcyte {

struct CameraFormat {
  int width = 0;
  int height = 0;
  double maxFrameRate = 0;  // 0 when the camera lists no rate
  bool operator==(const CameraFormat&) const = default;
};

// One captured frame, converted to BGRA only when it is used: a frame that
// is dropped costs no conversion.
class CapturedFrame {
 public:
  virtual ~CapturedFrame() = default;
  // None when the frame's memory cannot be read or converted.
  virtual std::optional<BGRAFrame> toBGRA() = 0;
};

class CameraSource {
 public:
  enum class StartFailure {
    inputRefused,   // the camera could not be opened
    outputRefused,  // its frames could not be received
  };
  // Any thread; must not call back into the source.
  using FrameHandler = std::function<void(std::unique_ptr<CapturedFrame> frame)>;

  virtual ~CameraSource() = default;

  // The formats of the camera `cameraID`, or of the default camera when it
  // is unset or unknown; none when there is no camera at all. Main thread.
  virtual std::optional<std::vector<CameraFormat>> formats(const std::optional<std::string>& cameraID) = 0;

  // Starts capturing from that camera in `format` (one of its formats).
  // Frames reach `onFrame` until stop(). Main thread.
  virtual Result<void, StartFailure> start(const std::optional<std::string>& cameraID, const CameraFormat& format,
                                           FrameHandler onFrame) = 0;

  // Ends the capture; no frame reaches the handler once it returns.
  // Idempotent. Main thread.
  virtual void stop() = 0;
};

}  // namespace halcyte
