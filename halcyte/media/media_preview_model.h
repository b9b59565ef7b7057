#pragma once

// What a media preview shows of a profile's camera and microphone before
// any VM is involved: the camera's latest frame, the microphone's level,
// and the frames of an optional per-frame processor (the effects editor's
// face swap). Plain C++ with change observers; one model per view.
//
// Threads: every call and every observer on the main sequence. Camera
// frames arrive on the camera's thread; without a processor the newest
// frame goes to the main sequence (a frame arriving while one is still on
// its way is dropped). With a processor each frame is processed, in place
// on its own BGRA memory, on the serial queue
// "io.halcyte.preview-processing"; a frame arriving while another is being
// processed is dropped, never queued, so the preview never lags behind the
// camera. Only the finished snapshot crosses to the main sequence.
//
// The camera, the meter and the processor are independent; each ends only
// through its stop call (or the model's destruction, which stops all
// three). Queued work holds the model weakly: a destroyed model stops
// receiving values without error.

#include <QImage>
#include <QPainter>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrowserBridges/webcam/bgra_frame.h"
#include "BrowserBridges/webcam/camera_source.h"
#include "Platform/core/main_executor.h"
#include "SandboxEngine/vmconfig/profile_enums.h"
#include "halcyte/media/host_media_devices.h"
#include "halcyte/media/microphone_meter.h"

namespace halcyte {

class WorkerPool;

// What a preview (and the editor that embeds one) runs on.
struct MediaPreviewServices {
  MainExecutor* main = nullptr;
  std::shared_ptr<CameraSource> camera;        // this preview's own camera
  std::shared_ptr<HostMediaDevices> devices;   // the device lists and choices
  std::shared_ptr<MicrophoneMeter> meter;      // none: no level meter
  WorkerPool* workers = nullptr;               // none: WorkerPool::shared()
  // The overlays' clock; none: the system clock.
  std::function<std::chrono::system_clock::time_point()> wallClock;
};

class MediaPreviewModel {
 public:
  static constexpr const char* kProcessingQueue = "io.halcyte.preview-processing";

  // Runs on the processing queue with a painter over `frame`'s own pixels
  // (top-left origin, y down).
  using FrameProcessor = std::function<void(QPainter& painter, BGRAFrame& frame)>;
  enum class Change { cameraActive, cameraFrame, processedFrame, micLevel };
  using Observer = std::function<void(Change)>;
  using ObserverId = int;

  struct Counters {
    std::uint64_t processed = 0;
    std::uint64_t dropped = 0;        // arrived while the previous frame was still processed
    int maxFramesInProcessing = 0;    // the processing queue's deepest backlog, at most 1
  };

  explicit MediaPreviewModel(MediaPreviewServices services);
  ~MediaPreviewModel();
  MediaPreviewModel(const MediaPreviewModel&) = delete;
  MediaPreviewModel& operator=(const MediaPreviewModel&) = delete;

  float micLevel() const { return micLevel_; }
  bool cameraActive() const { return cameraActive_; }
  // The camera's newest frame; null before the first one and after stopCamera().
  const QImage& cameraFrame() const { return cameraFrame_; }
  // The newest processed frame; null without a processor.
  const QImage& processedFrame() const { return processedFrame_; }
  bool hasFrameProcessor() const;
  Counters counters() const;

  // Captures from `deviceID` (none, or an id the camera source does not
  // know: the default camera) in the format of `quality`; without a
  // quality the last one given is kept (high at first). `cameraActive` is
  // true once a capture runs and false when none could start.
  void startCamera(const std::optional<std::string>& deviceID, std::optional<WebcamQuality> quality);
  // A new quality for the running capture (the camera stays chosen).
  void setQuality(WebcamQuality quality);
  void stopCamera();

  // Meters `deviceID` (none: the default input), recording it as the chosen
  // input first.
  void startMicrophone(const std::optional<std::string>& deviceID);
  void stopMicrophone();

  // Installs, replaces (within one step: the old queue finishes its frame)
  // or, with an empty processor, removes the processor; removing clears
  // `processedFrame`.
  void setFrameProcessor(FrameProcessor processor);

  const MediaPreviewServices& services() const { return services_; }

  ObserverId addObserver(Observer observer);
  void removeObserver(ObserverId id);

 private:
  struct Output;
  struct Shared;

  static void handleCapturedFrame(const std::shared_ptr<Shared>& shared, std::uint64_t generation,
                                  std::unique_ptr<CapturedFrame> frame);
  void notify(Change change);
  void setCameraActive(bool active);

  MediaPreviewServices services_;
  std::shared_ptr<Shared> shared_;
  WebcamQuality quality_ = WebcamQuality::high;
  std::optional<std::string> cameraID_;
  bool capturing_ = false;
  bool metering_ = false;
  bool cameraActive_ = false;
  float micLevel_ = 0;
  QImage cameraFrame_;
  QImage processedFrame_;
  std::vector<std::pair<ObserverId, Observer>> observers_;
  ObserverId nextObserver_ = 1;
};

}  // namespace halcyte
