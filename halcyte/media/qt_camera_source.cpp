/*
 * Opens a host camera through Qt Multimedia and passes its frames on as wrapped QVideoFrames.
 * start() picks a device, joins camera, session and sink, and stores the three only after the
 * session has accepted the sink. From then on each frame goes from the sink, under a mutex, to the
 * handler, which decides whether to pay for toBGRA(). stop() cuts off the handler before it takes
 * the capture apart, and start() runs it first, so one source has at most one capture.
 */
#include "halcyte/media/qt_camera_source.h"

#include <QCameraDevice>
#include <QImage>
#include <QMediaDevices>
#include <cstring>

#include "Platform/core/log.h"

namespace halcyte {
namespace {

class QtCapturedFrame final : public CapturedFrame {
 public:
  // QVideoFrame is reference counted, so this keeps the picture alive for a later toBGRA() without
  // copying its pixels.
  explicit QtCapturedFrame(QVideoFrame frame) : frame_(std::move(frame)) {}
  std::optional<BGRAFrame> toBGRA() override { return bgraFrameFrom(frame_); }

 private:
  QVideoFrame frame_;
};

// The camera with `cameraID`, else the default one; null without cameras.
QCameraDevice pickCamera(const std::optional<std::string>& cameraID) {
  // An ID that matches no connected camera is not an error: the search falls through to the
  // default camera.
  if (cameraID)
    for (const QCameraDevice& device : QMediaDevices::videoInputs())
      if (device.id() == QByteArray::fromStdString(*cameraID)) return device;
  return QMediaDevices::defaultVideoInput();
}

}  // namespace

std::optional<BGRAFrame> bgraFrameFrom(const QVideoFrame& frame) {
  if (!frame.isValid()) return std::nullopt;
  QImage image = frame.toImage();
  if (image.isNull()) return std::nullopt;
  // BGRA in memory on little-endian machines; camera pictures are opaque.
  image = image.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (image.isNull()) return std::nullopt;
  // The row length comes from the QImage, and the buffer is sized from it, so one memcpy covers
  // all rows. At four bytes a pixel, a 640 × 480 picture has rows of 2560 bytes and 1,228,800
  // bytes in all.
  BGRAFrame out{image.width(), image.height(), static_cast<std::size_t>(image.bytesPerLine()), {}};
  out.pixels.resize(out.bytesPerRow * static_cast<std::size_t>(out.height));
  std::memcpy(out.pixels.data(), image.constBits(), out.pixels.size());
  return out;
}

// The connection holds its own reference to the Target, so the mutex and handler it uses do not
// depend on the forwarder's lifetime.
VideoFrameForwarder::VideoFrameForwarder(CameraSource::FrameHandler handler) : target_(std::make_shared<Target>()) {
  target_->handler = std::move(handler);
  // Direct: the frame is handed on from whichever thread the backend uses.
  QObject::connect(&sink_, &QVideoSink::videoFrameChanged, &sink_,
                   [target = target_](const QVideoFrame& frame) {
                     // The lock is held for the whole handler call, which makes stop() wait for a
                     // frame in progress. The handler must therefore not call stop() itself, as
                     // the mutex is not recursive.
                     std::lock_guard lock(target->mutex);
                     if (target->handler) target->handler(std::make_unique<QtCapturedFrame>(frame));
                   },
                   Qt::DirectConnection);
}

VideoFrameForwarder::~VideoFrameForwarder() { stop(); }

void VideoFrameForwarder::stop() {
  std::lock_guard lock(target_->mutex);
  target_->handler = nullptr;
}

QtCameraSource::QtCameraSource() = default;

QtCameraSource::~QtCameraSource() { stop(); }

std::optional<std::vector<CameraFormat>> QtCameraSource::formats(const std::optional<std::string>& cameraID) {
  QCameraDevice device = pickCamera(cameraID);
  if (device.isNull()) return std::nullopt;
  std::vector<CameraFormat> formats;
  for (const QCameraFormat& format : device.videoFormats())
    formats.push_back({format.resolution().width(), format.resolution().height(), format.maxFrameRate()});
  return formats;
}

Result<void, CameraSource::StartFailure> QtCameraSource::start(const std::optional<std::string>& cameraID,
                                                               const CameraFormat& format, FrameHandler onFrame) {
  // The old capture ends before the new device is tried, so a failed start leaves the source
  // stopped.
  stop();
  QCameraDevice device = pickCamera(cameraID);
  if (device.isNull()) return fail(StartFailure::inputRefused);
  auto camera = std::make_unique<QCamera>(device);
  if (camera->error() != QCamera::NoError) return fail(StartFailure::inputRefused);
  // Size and top rate must both match exactly; with no match the camera keeps its default format
  // and still starts.
  for (const QCameraFormat& offered : device.videoFormats()) {
    if (offered.resolution() == QSize(format.width, format.height) &&
        offered.maxFrameRate() == static_cast<float>(format.maxFrameRate)) {
      camera->setCameraFormat(offered);
      break;
    }
  }
  auto session = std::make_unique<QMediaCaptureSession>();
  auto forwarder = std::make_unique<VideoFrameForwarder>(std::move(onFrame));
  session->setCamera(camera.get());
  session->setVideoSink(forwarder->sink());
  if (session->videoSink() != forwarder->sink()) return fail(StartFailure::outputRefused);
  QObject::connect(camera.get(), &QCamera::errorOccurred, camera.get(),
                   [](QCamera::Error, const QString& text) { logLine("Webcam", "camera error: " + text.toStdString()); });
  camera->start();
  session_ = std::move(session);
  camera_ = std::move(camera);
  forwarder_ = std::move(forwarder);
  return {};
}

// The session goes first because it refers to the camera and to the forwarder's sink. Each step
// tolerates a source that was never started.
void QtCameraSource::stop() {
  if (forwarder_) forwarder_->stop();
  if (camera_) camera_->stop();
  session_.reset();
  camera_.reset();
  forwarder_.reset();
}

}  // namespace halcyte
