#pragma once

// The host cameras through Qt Multimedia (GStreamer on Linux): a camera's
// formats, and capture through QCamera, QMediaCaptureSession and a
// QVideoSink whose frames are handed on unconverted; a frame becomes BGRA
// only when the webcam stream takes it.
//
// Lives on the Qt main thread. Frames may be delivered on the multimedia
// backend's own thread.

#include <QCamera>
#include <QMediaCaptureSession>
#include <QVideoFrame>
#include <QVideoSink>
#include <memory>
#include <mutex>

#include "BrowserBridges/webcam/camera_source.h"

namespace halcyte {

// A video frame of any pixel format as BGRA; none when it cannot be mapped
// or converted.
std::optional<BGRAFrame> bgraFrameFrom(const QVideoFrame& frame);

// Hands each frame of its sink to a handler until stopped; the handler
// never runs once stop() has returned.
class VideoFrameForwarder {
 public:
  explicit VideoFrameForwarder(CameraSource::FrameHandler handler);
  ~VideoFrameForwarder();  // stop()
  QVideoSink* sink() { return &sink_; }
  void stop();

 private:
  struct Target {
    std::mutex mutex;
    CameraSource::FrameHandler handler;  // empty once stopped
  };
  std::shared_ptr<Target> target_;
  QVideoSink sink_;
};

class QtCameraSource final : public CameraSource {
 public:
  QtCameraSource();
  ~QtCameraSource() override;  // stop()

  std::optional<std::vector<CameraFormat>> formats(const std::optional<std::string>& cameraID) override;
  Result<void, StartFailure> start(const std::optional<std::string>& cameraID, const CameraFormat& format,
                                   FrameHandler onFrame) override;
  void stop() override;

 private:
  std::unique_ptr<QMediaCaptureSession> session_;
  std::unique_ptr<QCamera> camera_;
  std::unique_ptr<VideoFrameForwarder> forwarder_;
};

}  // namespace halcyte
