#pragma once

// Carries the pointer input of a multi-display VM's windows to the guest's
// input agent: the host connects to guest port 5830 and writes one JSON
// object per event and a line feed, keys sorted, compact:
//   {"buttons":1,"display":0,"focus":true,"wheelX":..,"wheelY":..,"x":0.5,"y":0.25}
// (focus only when the event moves input focus, a wheel value only when not
// zero). The guest never writes back.
//
// Motion coalesces in the outgoing PointerWireQueue; held buttons are
// released on a focus change, on overflow and on stop; a lost connection is
// re-opened every 0.5 s without limit and the queued events go out again.
// Writes never block: a full socket retries 5 ms later.
//
// Main sequence only; the socket device must outlive the bridge.

#include <cstdint>
#include <memory>

#include "Platform/core/main_executor.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/pointer_wire_queue.h"

namespace halcyte {

class MultiGPUInputBridge {
 public:
  static constexpr VsockPort vsockPort = 5830;
  static constexpr int maximumDisplays = 16;
  static constexpr double maximumWheel = 2048;
  static constexpr MainExecutor::Duration retryDelay = std::chrono::milliseconds(500);
  static constexpr MainExecutor::Duration flushDelay = std::chrono::milliseconds(5);

  // Starts connecting at once.
  MultiGPUInputBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor);
  ~MultiGPUInputBridge();  // stop()
  MultiGPUInputBridge(const MultiGPUInputBridge&) = delete;
  MultiGPUInputBridge& operator=(const MultiGPUInputBridge&) = delete;

  bool isConnected() const { return isConnected_; }

  // One pointer event on `display` (0...15): x and y in 0...1 from the
  // display's top left (clamped), buttons a mask (1 left, 2 right, 4 other).
  // Ignored for a display out of range or a non-finite number.
  void send(int display, double x, double y, int buttons, bool focus, double wheelX, double wheelY,
            bool coalescingMotion);
  // Moves input focus to `display`, releasing held buttons first.
  void focus(int display);
  // No button held, at the last position.
  void release();
  // Terminal: releases the buttons, then drops the connection and the queue.
  void stop();

  // For tests.
  const PointerWireQueue& outgoing() const { return outgoing_; }
  int connectAttempts() const { return connectAttempts_; }

 private:
  void connect();
  void handleConnection(Result<UniqueFd, SocketDeviceFailure> result);
  void retry();
  void drain();
  void reconnect(bool replay);
  void dropConnection();
  // Queues a non-motion frame; a refused one empties the queue, reconnects and releases.
  void queueControlFrame(const std::string& frame);

  SocketDevice& device_;
  MainExecutor& executor_;
  std::shared_ptr<MultiGPUInputBridge*> alive_;  // work from other threads checks it on main
  bool isConnected_ = false;
  UniqueFd descriptor_;
  PointerWireQueue outgoing_;
  ScopedTimer reconnectTask_;
  ScopedTimer flushTask_;
  bool connecting_ = false;
  bool stopped_ = false;
  int lastDisplay_ = 0;
  double lastX_ = 0.5, lastY_ = 0.5;
  int buttons_ = 0;
  int connectAttempts_ = 0;
};

}  // namespace halcyte
