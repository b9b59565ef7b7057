#pragma once

// The shared-window proof: one VM with two GPU scanouts shows two top-level
// windows of its one guest browser, each on its own output, and output 2's
// frames reach a host window. It polls the guest's shared-window controller
// (port 5832) until the initial window and the connector mapping are known,
// publishes a two-output topology, attaches the initial window to output 1,
// creates a second window on output 2, opens a host window showing output 2
// and waits for its first frame; then prints the core marker. The caller
// keeps the proof, later checks output 2's source pixel, and tears it down.
//
// Main sequence only; frames arrive on the session's queue and are moved there.

#include <QPointer>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/core/cancellation_token.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/gpu/gpu_frame.h"
#include "SandboxEngine/gpu/host_graphics_session.h"
#include "SandboxEngine/shared-windows/shared_window_controller_bridge.h"
#include "SandboxEngine/vm/warm_vm.h"

class QWidget;

namespace halcyte {

class HostGPUFrameView;

// An error of the proof: domain "HalcyteSharedWindowProof", code 1.
struct SharedWindowProofError : std::runtime_error {
  using std::runtime_error::runtime_error;
  static constexpr const char* domain = "HalcyteSharedWindowProof";
  static constexpr int code = 1;
};

class SharedWindowProof {
 public:
  static constexpr std::int64_t outputWidth = 1280, outputHeight = 900;
  static constexpr std::uint8_t expectedRed = 32, expectedGreen = 84, expectedBlue = 210;
  static constexpr const char* windowTitle = "Halcyte · Shared Chromium · Output 2";

  struct Environment {
    MainExecutor& executor;
    std::FILE* out;
    const UserDefaults& defaults;
    SharedWindowControllerTiming controllerTiming;
    MainExecutor::Duration pollLimit = std::chrono::seconds(45);
    MainExecutor::Duration pollPause = std::chrono::milliseconds(500);
    MainExecutor::Duration frameLimit = std::chrono::seconds(15);
    MainExecutor::Duration framePause = std::chrono::milliseconds(100);
    // Ends the waits early: the proof then fails.
    CancellationToken cancel = CancellationToken::none();
  };

  // Throws SharedWindowProofError with the proof's messages; the
  // controller's, the GPU session's and the frame view's errors pass through.
  static Task<std::unique_ptr<SharedWindowProof>> run(WarmVM warm, Environment environment);
  ~SharedWindowProof();
  SharedWindowProof(const SharedWindowProof&) = delete;
  SharedWindowProof& operator=(const SharedWindowProof&) = delete;

  // Checks output 2's source pixel (column 640, row 450) and prints the pixel marker.
  void verifySecondOutputColor();
  // Stops the output's session and closes the window.
  void tearDown();

  QWidget* window() const { return window_.get(); }
  const std::shared_ptr<HostGraphicsSession>& graphics() const { return graphics_; }

 private:
  SharedWindowProof(std::unique_ptr<QWidget> window, HostGPUFrameView* view, std::shared_ptr<HostGraphicsSession> graphics,
                    std::unique_ptr<SharedWindowControllerBridge> controller, std::FILE* out);

  std::unique_ptr<QWidget> window_;
  QPointer<QWidget> view_;
  std::shared_ptr<HostGraphicsSession> graphics_;
  std::unique_ptr<SharedWindowControllerBridge> controller_;
  std::FILE* out_;
  std::shared_ptr<const GPUFrame> latestSurface_;
  std::shared_ptr<SharedWindowProof*> alive_;  // the frame callbacks look here first
};

}  // namespace halcyte
