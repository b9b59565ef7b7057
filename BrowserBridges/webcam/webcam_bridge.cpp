/*
 * Turns a guest connection into a stream of camera frames. The listener's handlers drive it on the
 * main sequence: a connection starts a Capture, a disconnect or stop() ends it. Frames go from the
 * camera's thread through Capture::offer to the strand, where process converts, draws and writes
 * them; the threads share two atomic flags and a locked renderer pointer. Effect changes swap that
 * pointer in a running capture. A new face photo is first prepared on a worker, then installed on
 * the main sequence unless it has gone stale.
 */
#include "BrowserBridges/webcam/webcam_bridge.h"

#include <asio/post.hpp>
#include <cassert>

#include "BrowserBridges/webcam/webcam_quality_preset.h"
#include "BrowserBridges/webcam/yuyv_conversion.h"
#include "Platform/core/log.h"

namespace halcyte {
namespace {

constexpr std::string_view kWebcamBridgeTag = "Webcam";

void debugLog(const std::string& message) {
  if (halcyteDebug()) logLine(kWebcamBridgeTag, message);
}

// Writes each value lowest byte first whatever the host's byte order, because the shifts work on
// the value and not on its memory. 1280 is 0x500 and becomes 00 05 00 00.
std::string littleEndian32(std::initializer_list<std::uint32_t> values) {
  std::string out;
  for (std::uint32_t v : values)
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xff));
  return out;
}

// The guest sends nothing the host reads: its bytes are dropped.
class IgnoringReader final : public GuestConnection::Reader {
 public:
  bool consume(std::string_view) override { return true; }
};

}  // namespace

// The frame writer of one capture. Frames arrive on the camera's thread,
// are rendered and written on the bridge's strand; at most one is in
// flight, later ones are dropped until its last byte has left.
struct WebcamBridge::Capture : std::enable_shared_from_this<Capture> {
  Capture(std::shared_ptr<GuestConnection> connection, SerialQueue::Executor strand, int fps,
          std::function<std::chrono::steady_clock::time_point()> steadyNow, std::shared_ptr<OverlayRenderer> renderer)
      : connection(std::move(connection)),
        strand(std::move(strand)),
        fps(fps),
        steadyNow(std::move(steadyNow)),
        renderer(std::move(renderer)) {}

  // Any thread.
  void offer(std::unique_ptr<CapturedFrame> frame) {
    // A stopped capture returns without touching busy, and exchange claims the slot in one step,
    // so two frames cannot both get in. A frame that gets past this line owes one release(),
    // otherwise all later frames would be dropped.
    if (stopped.load() || busy.exchange(true)) return;  // late: dropped unconverted
    std::shared_ptr<CapturedFrame> shared = std::move(frame);
    asio::post(strand, [self = shared_from_this(), shared] { self->process(*shared); });
  }

  void setRenderer(std::shared_ptr<OverlayRenderer> next) {
    std::lock_guard lock(rendererLock);
    renderer = std::move(next);
  }

  // On the strand.
  void process(CapturedFrame& captured) {
    // Each early return gives the slot back; on the full path the completion of the last write
    // does it.
    if (stopped.load() || disconnected) return release();
    auto frame = captured.toBGRA();
    if (!frame || frame->streamWidth() == 0 || frame->height <= 0) return release();
    // The size comes from the first usable frame and not from the chosen format, so the header
    // matches the records even if the camera delivers another size.
    if (!headerSent) {
      headerSent = true;
      const auto width = static_cast<std::uint32_t>(frame->streamWidth());
      const auto height = static_cast<std::uint32_t>(frame->height);
      width_ = frame->streamWidth();
      height_ = frame->height;
      connection->write(littleEndian32({width, height, static_cast<std::uint32_t>(fps)}));
      logLine(kWebcamBridgeTag, "capture started at " + std::to_string(width) + "x" + std::to_string(height) + "@" +
                        std::to_string(fps) + "fps");
    }
    // Every record of a connection has the header's size.
    if (frame->streamWidth() != width_ || frame->height != height_) return release();

    std::shared_ptr<OverlayRenderer> current;
    {
      std::lock_guard lock(rendererLock);
      current = renderer;  // stays alive for this frame even if replaced meanwhile
    }
    // The stamp is renewed only for frames that go on to be drawn, so dropped ones do not push the
    // next one further away. At an even 30 fps frames come 33.3 ms apart: those at 33 and 67 ms
    // are dropped, the one at 100 ms passes, which gives 10 a second.
    if (current && current->faceSwapEngine()) {
      auto now = steadyNow();
      if (lastFaceSwap && now - *lastFaceSwap < kFaceSwapInterval) return release();
      lastFaceSwap = now;
    }
    std::string bytes = current ? current->renderOverlayAndConvert(*frame) : bgraToYUYV(*frame);
    // The length must be taken before bytes is moved into the next write, and must go out first. A
    // 1280 × 720 frame gives 1843200.
    connection->write(littleEndian32({static_cast<std::uint32_t>(bytes.size())}));
    // The callback holds a reference, so the capture outlives stopCapture until the write has
    // ended. After an incomplete write nothing more is sent: the guest could not find the next
    // length behind a record cut short.
    connection->write(std::move(bytes), [self = shared_from_this()](GuestConnection::WriteOutcome outcome) {
      if (!outcome.complete) self->disconnected = true;
      self->release();
    });
  }

  void release() { busy.store(false); }

  const std::shared_ptr<GuestConnection> connection;
  const SerialQueue::Executor strand;
  const int fps;
  const std::function<std::chrono::steady_clock::time_point()> steadyNow;
  std::atomic<bool> busy{false};     // a frame is being rendered or written
  std::atomic<bool> stopped{false};  // the capture ended: later frames are ignored

  std::mutex rendererLock;  // guards `renderer` only; never held while rendering
  std::shared_ptr<OverlayRenderer> renderer;

  // Strand only.
  bool headerSent = false;
  bool disconnected = false;
  int width_ = 0;
  int height_ = 0;
  std::optional<std::chrono::steady_clock::time_point> lastFaceSwap;
};

// Initialisers run in the header's declaration order: makeRenderer reads effects_ and options_,
// and the listener needs workers_, so those members must stay declared before overlayRenderer_ and
// listener_.
WebcamBridge::WebcamBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, CameraSource& camera,
                           std::optional<std::string> cameraID, WebcamQuality quality, WebcamEffects effects,
                           Options options)
    : camera_(camera),
      cameraID_(std::move(cameraID)),
      quality_(quality),
      effects_(std::move(effects)),
      options_(std::move(options)),
      workers_(options_.workers ? *options_.workers : WorkerPool::shared()),
      overlayRenderer_(effects_.hasAnyEffect() ? makeRenderer(nullptr) : nullptr),
      listener_(socketDevice, mainExecutor, workers_,
                ListeningBridge::Options{kPort, std::string(kWebcamBridgeTag), "io.halcyte.webcam-capture",
                                         GuestConnection::Limits{64 * 1024, kMaxOutgoingBytes, 4 * 1024 * 1024}},
                ListeningBridge::Handlers{
                    [](ListeningBridge::ConnectionPoster) { return std::make_unique<IgnoringReader>(); },
                    [this](int descriptor) { handleConnection(descriptor); },
                    [this](GuestConnection::Ending) { handleDisconnect(); },
                }) {
  debugLog("init: setting up vsock listener on port " + std::to_string(kPort));
}

WebcamBridge::~WebcamBridge() { stop(); }

std::shared_ptr<OverlayRenderer> WebcamBridge::makeRenderer(std::shared_ptr<FaceSwapEngine> engine) const {
  return std::make_shared<OverlayRenderer>(effects_, std::move(engine), options_.makeEngine, options_.wallNow);
}

// The old capture ends first because it writes to the previous connection and both would use the
// one camera. startCapture stands left of the &&, so it runs even without a callback.
void WebcamBridge::handleConnection(int descriptor) {
  debugLog("listener: accepting connection");
  debugLog("guest connected (fd=" + std::to_string(descriptor) + ")");
  stopCapture();  // the previous guest's capture, if any
  // Reported only once capture has started: a guest without a camera is
  // connected but not streaming.
  if (startCapture() && onStreamingChanged) onStreamingChanged(true);
}

bool WebcamBridge::startCapture() {
  logLine(kWebcamBridgeTag, "startCapture: quality=" + std::string(rawValue(quality_)) +
                    " preset=" + std::string(WebcamQualityPreset::name(quality_)));
  auto formats = camera_.formats(cameraID_);
  auto format = formats ? WebcamQualityPreset::select(*formats, quality_) : std::nullopt;
  if (!format) {
    logLine(kWebcamBridgeTag, "no camera available");
    return false;
  }
  // Truncates, so 29.97 is announced as 29; a rate below 1, such as 0, would truncate to 0 and
  // becomes 30 instead.
  const int fps = format->maxFrameRate >= 1 ? static_cast<int>(format->maxFrameRate) : kDefaultFrameRate;
  auto capture = std::make_shared<Capture>(listener_.connection(), listener_.queue().executor(), fps,
                                           options_.steadyNow, overlayRenderer_);
  // The camera gets only a weak reference, so its callback cannot keep an ended capture alive.
  // capture_ is set only after a successful start, so stopCapture has nothing to do after a failed
  // one.
  std::weak_ptr<Capture> weak = capture;
  auto started = camera_.start(cameraID_, *format, [weak](std::unique_ptr<CapturedFrame> frame) {
    if (auto target = weak.lock()) target->offer(std::move(frame));
  });
  if (!started) {
    logLine(kWebcamBridgeTag, started.error() == CameraSource::StartFailure::inputRefused ? "cannot add camera input"
                                                                              : "cannot add video output");
    return false;
  }
  capture_ = std::move(capture);
  return true;
}

// The flag goes first, so that frames still coming in or waiting on the strand are ignored while
// the camera stops. Reports nothing itself, which is why stop() stays silent.
void WebcamBridge::stopCapture() {
  if (!capture_) return;
  capture_->stopped.store(true);
  camera_.stop();
  capture_.reset();
}

void WebcamBridge::handleDisconnect() {
  debugLog("guest disconnected, stopping capture");
  stopCapture();
  if (onStreamingChanged) onStreamingChanged(false);
}

void WebcamBridge::stop() {
  if (stopped_) return;
  stopped_ = true;
  debugLog("stop");
  stopCapture();
  listener_.stop();
}

void WebcamBridge::installRenderer(std::shared_ptr<OverlayRenderer> renderer) {
  overlayRenderer_ = std::move(renderer);
  if (capture_) capture_->setRenderer(overlayRenderer_);
}

void WebcamBridge::updateEffects(const WebcamEffects& effects) {
  const bool oldEnabled = effects_.faceSwapEnabled;
  const std::optional<std::string> oldImage = effects_.faceSwapImageData;
  effects_ = effects;
  if (!effects_.hasAnyEffect()) {
    installRenderer(nullptr);
    logLine(kWebcamBridgeTag, "effects cleared");
    return;
  }
  // A new city name with the same photo keeps the engine; photo A replaced by B while enabled
  // needs a new one; a photo changed while face swap is inactive needs none.
  const bool faceInputsUnchanged = oldEnabled == effects_.faceSwapEnabled && oldImage == effects_.faceSwapImageData;
  if (faceInputsUnchanged || !effects_.faceSwapActive()) {
    // The current engine carries over (the renderer keeps it only while
    // face swap is active).
    installRenderer(makeRenderer(overlayRenderer_ ? overlayRenderer_->faceSwapEngine() : nullptr));
    return;
  }
  rebuildFaceSwap();
}

// The worker uses copies and only passes `this` along, because the bridge may be gone before the
// build ends. built is a shared slot that the worker fills and the posted task reads.
void WebcamBridge::rebuildFaceSwap() {
  auto built = std::make_shared<std::shared_ptr<OverlayRenderer>>();
  WebcamEffects effects = effects_;
  auto poster = listener_.poster();
  asio::post(workers_.context(), [this, effects, built, poster, makeEngine = options_.makeEngine,
                                  wallNow = options_.wallNow]() mutable {
    *built = std::make_shared<OverlayRenderer>(effects, nullptr, makeEngine, wallNow);
    // Runs only while the bridge exists.
    poster.postEvenIfReplaced([this, effects, built] {
      // A newer photo, or face swap switched off, makes this build stale.
      if (!effects_.faceSwapActive() || effects_.faceSwapImageData != effects.faceSwapImageData) return;
      std::shared_ptr<OverlayRenderer> renderer = *built;
      if (!(effects_ == effects)) {
        // Other effects changed meanwhile: the new engine with the current
        // overlays (an engine that failed is not tried again here).
        auto engine = renderer->faceSwapEngine();
        // The factory hands back the same engine, so a null one gives null again and starts no
        // build on the main sequence.
        renderer = std::make_shared<OverlayRenderer>(
            effects_, engine, [engine](const std::string&) { return engine; }, options_.wallNow);
      }
      installRenderer(std::move(renderer));
      logLine(kWebcamBridgeTag, "effects updated (face swap rebuilt)");
    });
  });
}

std::pair<int, int> WebcamBridge::queryCameraResolution(CameraSource& cameras,
                                                        const std::optional<std::string>& cameraID,
                                                        WebcamQuality quality) {
  auto formats = cameras.formats(cameraID);
  auto format = formats ? WebcamQualityPreset::select(*formats, quality) : std::nullopt;
  if (!format) return {640, 480};
  // Clearing the lowest bit crops an odd width as the stream does: 641 becomes 640, 1280 stays.
  return {format->width & ~1, format->height};
}

std::vector<WebcamQuality> WebcamBridge::supportedQualities(CameraSource& cameras,
                                                            const std::optional<std::string>& cameraID) {
  auto formats = cameras.formats(cameraID);
  if (!formats || formats->empty()) return {WebcamQuality::high};
  return WebcamQualityPreset::supported(*formats);
}

}  // namespace halcyte
