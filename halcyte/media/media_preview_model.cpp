/*
 * Carries camera frames and microphone levels to a preview's observers. startCamera gives the
 * camera a callback leading to handleCapturedFrame, which either posts the converted frame to the
 * main sequence or hands it to the installed processor's queue, which posts a snapshot when done.
 * The threads meet in Shared, held weakly by callbacks and tasks so that late work finds no model
 * instead of a dangling one. A live frame is judged stale by its capture generation, a processed
 * one by the Output that made it.
 */
#include "halcyte/media/media_preview_model.h"

#include <asio/post.hpp>
#include <mutex>

#include "BrowserBridges/webcam/webcam_quality_preset.h"
#include "Platform/core/worker_pool.h"

namespace halcyte {

// One installed processor with its own queue; frames in flight keep it
// alive after it is replaced.
struct MediaPreviewModel::Output {
  FrameProcessor processor;
  std::unique_ptr<SerialQueue> queue;
  // Set by the camera thread when it hands a frame over and cleared when processing ends. The flag
  // belongs to the Output, so a replacement starts out idle even while the old one finishes.
  std::atomic<bool> busy{false};
};

// What the camera thread, the processing queue and posted tasks share with
// the model. `model` and `output` are read and written on the main
// sequence only; `lockedOutput` is the camera thread's copy.
struct MediaPreviewModel::Shared {
  MediaPreviewModel* model = nullptr;
  MainExecutor* main = nullptr;
  std::shared_ptr<Output> output;

  std::mutex mutex;
  std::shared_ptr<Output> lockedOutput;

  // Raised by every start and stop. A frame carries the number its capture began with, so a
  // mismatch marks it as coming from an ended capture.
  std::atomic<std::uint64_t> captureGeneration{0};
  std::atomic<bool> livePending{false};
  std::atomic<std::uint64_t> processed{0};
  std::atomic<std::uint64_t> dropped{0};
  std::atomic<int> inProcessing{0};
  std::atomic<int> maxInProcessing{0};
};

namespace {

// A QImage that owns the frame's pixels (no copy).
QImage imageOwning(BGRAFrame&& frame) {
  // The vector moves to the heap because the image refers to its data without copying; the cleanup
  // function deletes it once the last QImage sharing the buffer is gone.
  auto* pixels = new std::vector<std::uint8_t>(std::move(frame.pixels));
  return QImage(
      pixels->data(), frame.width, frame.height, static_cast<qsizetype>(frame.bytesPerRow),
      QImage::Format_ARGB32_Premultiplied, [](void* data) { delete static_cast<std::vector<std::uint8_t>*>(data); },
      pixels);
}

}  // namespace

MediaPreviewModel::MediaPreviewModel(MediaPreviewServices services)
    : services_(std::move(services)), shared_(std::make_shared<Shared>()) {
  shared_->model = this;
  shared_->main = services_.main;
}

MediaPreviewModel::~MediaPreviewModel() {
  // Observers go first, so the changes raised by the stops below reach nobody. The model pointer
  // is cleared last, which turns tasks still waiting on the main sequence into no-ops.
  observers_.clear();
  setFrameProcessor({});
  stopCamera();
  stopMicrophone();
  shared_->model = nullptr;
}

bool MediaPreviewModel::hasFrameProcessor() const { return shared_->output != nullptr; }

// Three separate loads: while frames arrive, the values need not belong to the same moment.
MediaPreviewModel::Counters MediaPreviewModel::counters() const {
  return {shared_->processed.load(), shared_->dropped.load(), shared_->maxInProcessing.load()};
}

void MediaPreviewModel::startCamera(const std::optional<std::string>& deviceID,
                                    std::optional<WebcamQuality> quality) {
  if (quality) quality_ = *quality;
  cameraID_ = deviceID;
  if (capturing_) services_.camera->stop();
  capturing_ = false;
  // The number rises before the new capture starts, so a late frame of the old one no longer
  // matches: after a restart from 4 to 5, a frame tagged 4 is ignored. Clearing livePending keeps
  // an old frame still on its way from blocking the new capture's first one.
  const std::uint64_t generation = ++shared_->captureGeneration;
  shared_->livePending = false;

  std::optional<CameraFormat> format;
  if (services_.camera) {
    auto formats = services_.camera->formats(deviceID);
    if (formats) format = WebcamQualityPreset::select(*formats, quality_);
  }
  // Without a camera or a list of formats there is no format, so no start is tried and the model
  // ends up inactive.
  if (format) {
    std::weak_ptr<Shared> weak = shared_;
    auto started = services_.camera->start(deviceID, *format, [weak, generation](std::unique_ptr<CapturedFrame> frame) {
      if (auto shared = weak.lock(); shared && shared->captureGeneration == generation) {
        // The model is reached only on the main sequence; here the frame
        // goes to the processing queue or on its way there.
        MediaPreviewModel::handleCapturedFrame(shared, generation, std::move(frame));
      }
    });
    capturing_ = started.ok();
  }
  // The old picture is cleared only when no capture runs; after a successful restart it stays
  // until the next frame, so the preview does not blink.
  if (!capturing_ && !cameraFrame_.isNull()) {
    cameraFrame_ = QImage();
    notify(Change::cameraFrame);
  }
  setCameraActive(capturing_);
}

void MediaPreviewModel::setQuality(WebcamQuality quality) {
  // With no capture running the quality is just remembered, and a later startCamera without a
  // quality uses it.
  if (!capturing_) {
    quality_ = quality;
    return;
  }
  startCamera(cameraID_, quality);
}

void MediaPreviewModel::stopCamera() {
  if (capturing_) services_.camera->stop();
  capturing_ = false;
  ++shared_->captureGeneration;
  shared_->livePending = false;
  if (!cameraFrame_.isNull()) {
    cameraFrame_ = QImage();
    notify(Change::cameraFrame);
  }
  setCameraActive(false);
}

void MediaPreviewModel::handleCapturedFrame(const std::shared_ptr<Shared>& shared, std::uint64_t generation,
                                            std::unique_ptr<CapturedFrame> frame) {
  std::shared_ptr<Output> output;
  {
    std::lock_guard lock(shared->mutex);
    output = shared->lockedOutput;
  }
  std::weak_ptr<Shared> weak = shared;
  if (!output) {
    // The flag is taken before the conversion, so a frame that would be dropped costs no
    // conversion. A failed conversion must give it back, or no later live frame would pass.
    if (shared->livePending.exchange(true)) return;  // the previous frame is still on its way
    auto bgra = frame->toBGRA();
    if (!bgra || !bgra->hasPixels()) {
      shared->livePending = false;
      return;
    }
    shared->main->post([weak, generation, image = imageOwning(std::move(*bgra))] {
      auto shared = weak.lock();
      if (!shared) return;
      shared->livePending = false;
      MediaPreviewModel* model = shared->model;
      // Checked again because the capture may have been stopped or restarted after the frame was
      // posted.
      if (!model || shared->captureGeneration != generation) return;
      model->cameraFrame_ = image;
      model->notify(Change::cameraFrame);
    });
    return;
  }

  if (output->busy.exchange(true)) {
    ++shared->dropped;
    return;
  }
  int depth = ++shared->inProcessing;
  // Raises the maximum without a lock. With seen 0 and depth 1 the exchange stores 1; if another
  // thread changed the value first, seen is reloaded and the comparison repeated.
  for (int seen = shared->maxInProcessing; depth > seen && !shared->maxInProcessing.compare_exchange_weak(seen, depth);) {
  }
  asio::post(output->queue->executor(), [weak, output, frame = std::shared_ptr<CapturedFrame>(std::move(frame))] {
    auto shared = weak.lock();
    QImage snapshot;
    if (auto bgra = frame->toBGRA(); shared && bgra && bgra->hasPixels()) {
      QImage image(bgra->pixels.data(), bgra->width, bgra->height, static_cast<qsizetype>(bgra->bytesPerRow),
                   QImage::Format_ARGB32_Premultiplied);
      {
        // The inner scope ends the painter before the pixels are copied. The copy must be deep,
        // since the image merely borrows memory that bgra frees at the end of this block.
        QPainter painter(&image);
        output->processor(painter, *bgra);
      }
      snapshot = image.copy();
    }
    if (shared) {
      --shared->inProcessing;
      // A frame whose conversion failed counts neither as processed nor as dropped.
      if (!snapshot.isNull()) ++shared->processed;
    }
    output->busy = false;
    if (!shared || snapshot.isNull()) return;
    shared->main->post([weak, output, snapshot = std::move(snapshot)] {
      auto shared = weak.lock();
      if (!shared || !shared->model || shared->output != output) return;  // replaced or removed meanwhile
      shared->model->processedFrame_ = snapshot;
      shared->model->notify(Change::processedFrame);
    });
  });
}

void MediaPreviewModel::startMicrophone(const std::optional<std::string>& deviceID) {
  stopMicrophone();
  if (deviceID && services_.devices) services_.devices->setDefaultAudioInput(*deviceID);
  if (!services_.meter) return;
  // Unlike the camera callback, this one captures the model directly, so metering has to be
  // stopped before the model goes; the destructor does that.
  metering_ = services_.meter->start(deviceID, [this](float level) {
    micLevel_ = level;
    notify(Change::micLevel);
  });
}

void MediaPreviewModel::stopMicrophone() {
  if (metering_) services_.meter->stop();
  metering_ = false;
  if (micLevel_ != 0) {
    micLevel_ = 0;
    notify(Change::micLevel);
  }
}

void MediaPreviewModel::setFrameProcessor(FrameProcessor processor) {
  std::shared_ptr<Output> next;
  if (processor) {
    next = std::make_shared<Output>();
    next->processor = std::move(processor);
    next->queue = std::make_unique<SerialQueue>(services_.workers ? *services_.workers : WorkerPool::shared(),
                                                kProcessingQueue);
  }
  {
    std::lock_guard lock(shared_->mutex);
    // The lock covers just the pointer swap. The camera thread copies the pointer under the same
    // lock and then works on its own reference.
    shared_->lockedOutput = next;
  }
  shared_->output = next;
  // When one processor replaces another, the last processed picture stays until the new one
  // delivers.
  if (!next && !processedFrame_.isNull()) {
    processedFrame_ = QImage();
    notify(Change::processedFrame);
  }
}

void MediaPreviewModel::setCameraActive(bool active) {
  if (cameraActive_ == active) return;
  cameraActive_ = active;
  notify(Change::cameraActive);
}

MediaPreviewModel::ObserverId MediaPreviewModel::addObserver(Observer observer) {
  observers_.emplace_back(nextObserver_, std::move(observer));
  // Ids count up from 1 and are not reused, so an old id cannot remove a newer observer.
  return nextObserver_++;
}

void MediaPreviewModel::removeObserver(ObserverId id) {
  std::erase_if(observers_, [id](const auto& entry) { return entry.first == id; });
}

void MediaPreviewModel::notify(Change change) {
  // Iterating over a copy also means that an observer removed during a round is still called in
  // that round.
  auto observers = observers_;  // an observer may remove itself
  for (auto& [id, observer] : observers) observer(change);
}

}  // namespace halcyte
