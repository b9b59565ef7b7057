#pragma once

// The host end of the guest's virtual webcam (virtio-socket port 5400). The
// guest's agent connects; the bridge then captures a host camera, lets the
// overlay renderer draw the profile's effects (and a face swap) into each
// frame, and writes the frames raw to the guest:
//
//   header, once per connection before the first frame (u32 LE each):
//     width, height, frames per second announced for the camera
//   record, per frame: u32 LE length L = width × 2 × height, then L bytes
//     of packed YUYV 4:2:2 (Y0 U Y1 V per pixel pair, rows top to bottom)
//
// The guest sends nothing the host reads. An odd camera width is cropped to
// even, in the header and in every record.
//
// Lives on the main sequence: construct it, call it and destroy it there;
// callbacks run there. Frames are rendered and written on the bridge's
// strand "io.halcyte.webcam-capture" through the connection's bounded
// buffer: a frame that arrives while the previous one is still being
// written is dropped, so a guest that stops reading loses frames, never
// host memory. With face swap active at most 12 frames a second are sent.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "BrowserBridges/webcam/camera_source.h"
#include "BrowserBridges/webcam/overlay_renderer.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/listening_bridge.h"
#include "SandboxEngine/vmconfig/profile_enums.h"
#include "SandboxEngine/vmconfig/webcam_effects.h"

namespace halcyte {

struct WebcamBridgeOptions {
  OverlayRenderer::EngineFactory makeEngine;  // empty: the application's face-swap engine
  std::function<std::chrono::steady_clock::time_point()> steadyNow = std::chrono::steady_clock::now;
  OverlayRenderer::Clock wallNow = std::chrono::system_clock::now;  // the overlay clock
  WorkerPool* workers = nullptr;                                    // none: WorkerPool::shared()
};

class WebcamBridge {
 public:
  static constexpr VsockPort kPort = 5400;
  // Frames per second announced for a camera that lists no rate.
  static constexpr int kDefaultFrameRate = 30;
  // With face swap active, frames closer than 1/12 s to the last swapped
  // one are dropped before any drawing: the swap is the expensive part.
  static constexpr std::chrono::nanoseconds kFaceSwapInterval{83333333};
  // Room for one 4K frame (3840 × 2160 × 2 bytes) with its length and the
  // header; at most one frame is queued at a time.
  static constexpr std::size_t kMaxOutgoingBytes = 20 * 1024 * 1024;

  using Options = WebcamBridgeOptions;

  // Listens at once. Builds the renderer on this thread when the effects
  // have any (slow when it builds a face-swap engine). `socketDevice` and
  // `camera` must outlive the bridge.
  WebcamBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, CameraSource& camera,
               std::optional<std::string> cameraID, WebcamQuality quality, WebcamEffects effects,
               Options options = {});
  ~WebcamBridge();  // stop()
  WebcamBridge(const WebcamBridge&) = delete;
  WebcamBridge& operator=(const WebcamBridge&) = delete;

  bool isConnected() const { return listener_.isConnected(); }
  // True once a guest connected and capture started; false after that
  // guest went away.
  std::function<void(bool streaming)> onStreamingChanged;

  // Replaces the effects of the running stream. A changed face photo (or a
  // face swap switched on) rebuilds the engine on a worker; the old renderer
  // serves frames until the new one is installed.
  void updateEffects(const WebcamEffects& effects);
  const WebcamEffects& effects() const { return effects_; }
  const std::shared_ptr<OverlayRenderer>& overlayRenderer() const { return overlayRenderer_; }

  // Stops the capture, removes the listener and closes the connection,
  // without onStreamingChanged. Idempotent.
  void stop();

  // The size `cameraID` (or the default camera) delivers at `quality`;
  // 640 × 480 without a camera.
  static std::pair<int, int> queryCameraResolution(CameraSource& cameras, const std::optional<std::string>& cameraID,
                                                   WebcamQuality quality);
  // The qualities to offer for the camera; [high] without a camera.
  static std::vector<WebcamQuality> supportedQualities(CameraSource& cameras,
                                                       const std::optional<std::string>& cameraID);

 private:
  struct Capture;

  void handleConnection(int descriptor);
  void handleDisconnect();
  bool startCapture();
  void stopCapture();
  void installRenderer(std::shared_ptr<OverlayRenderer> renderer);
  void rebuildFaceSwap();
  std::shared_ptr<OverlayRenderer> makeRenderer(std::shared_ptr<FaceSwapEngine> engine) const;

  CameraSource& camera_;
  std::optional<std::string> cameraID_;
  WebcamQuality quality_;
  WebcamEffects effects_;
  Options options_;
  WorkerPool& workers_;
  std::shared_ptr<OverlayRenderer> overlayRenderer_;  // none without effects
  std::shared_ptr<Capture> capture_;                  // the running capture's frame writer
  bool stopped_ = false;
  ListeningBridge listener_;  // last: stopped before the members above go
};

}  // namespace halcyte
