#pragma once

// Puts precise wheel events straight into one tab of the guest's browser
// through the DevTools protocol. It takes two connections from the window's
// DevTools pool, looks up the browser's WebSocket path over the first
// (/json/version), opens the WebSocket over the second, attaches to each
// target it is asked to scroll ("Target.attachToTarget", flatten) and sends
// "Input.dispatchMouseEvent" of type "mouseWheel" on that target's session.
//
// Contexts, each with its own state and no locks:
// - main sequence: start(), stop(), wheel()'s readiness test, polling for
//   two pooled connections every 0.5 s and up to 20 restarts 2 s apart;
// - the io strand "io.halcyte.cdp-wheel": the handshake, per-target
//   coalescing, attaches and their queues, every write and the browser's
//   messages;
// - the reader strand "io.halcyte.cdp-wheel.reader": an asynchronous read
//   loop that cuts frames and posts them, tagged with the socket's
//   generation, to the io strand (pongs are written from there too, so
//   frames never interleave).
// Timers (the 5 s handshake waits, the write deadline and coalescing) run
// on the injected clock: the main executor, a manual one in tests.
//
// Nothing blocks: writes go through a bounded buffer, and a browser that
// leaves a write unfinished for kWriteDeadline (or lets the buffer pass its
// cap) counts as a lost socket. A frame longer than the cap ends the socket.
// While there is no socket, events are dropped; a new socket starts with no
// sessions, attaches or queues.
//
// The pool must outlive stop(); construct, call and destroy on the main
// sequence.

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "BrowserBridges/tabs-input/cdp_bridge.h"
#include "BrowserBridges/tabs-input/wheel_sink.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "Platform/settings/user_defaults.h"

namespace halcyte {

class CDPWheelInjector final : public WheelSink {
 public:
  static constexpr MainExecutor::Duration kPollInterval = std::chrono::milliseconds(500);
  static constexpr MainExecutor::Duration kRestartDelay = std::chrono::seconds(2);
  static constexpr MainExecutor::Duration kResponseTimeout = std::chrono::seconds(5);
  static constexpr MainExecutor::Duration kWriteDeadline = std::chrono::seconds(5);
  static constexpr int kMaxRestarts = 20;
  static constexpr std::size_t kMaxQueuedPerTarget = 240;
  static constexpr std::size_t kMaxOutgoingBytes = 4 * 1024 * 1024;

  struct Wheel {
    double x = 0, y = 0, dx = 0, dy = 0;
    int modifiers = 0;
  };

  // Reads "vm.scrollCoalesceMs" (milliseconds; 0 or less sends every event
  // at once) from `defaults`.
  CDPWheelInjector(CDPBridge& bridge, MainExecutor& mainExecutor, WorkerPool& workers = WorkerPool::shared(),
                   const UserDefaults& defaults = UserDefaults::standard());
  ~CDPWheelInjector() override;  // stop()
  CDPWheelInjector(const CDPWheelInjector&) = delete;
  CDPWheelInjector& operator=(const CDPWheelInjector&) = delete;

  // Begins (or resumes) opening the WebSocket.
  void start();
  // Final: closes the socket, ends a handshake under way, drops events.
  void stop() override;
  bool isReady() const override { return isReady_; }
  // Hands one event to the io strand; dropped while not ready.
  void wheel(const std::string& targetId, double x, double y, double dx, double dy, int modifiers) override;

  int restartAttempts() const { return restartAttempts_; }
  double coalesceWindowMs() const;

 private:
  struct Core;
  struct Link;

  void handshakeFinished(bool ok);
  void socketLost();
  void scheduleRestart();

  CDPBridge& bridge_;
  MainExecutor& mainExecutor_;
  std::shared_ptr<Core> core_;
  std::shared_ptr<Link> link_;
  bool isReady_ = false;
  bool starting_ = false;
  bool stopped_ = false;
  int restartAttempts_ = 0;
  ScopedTimer retry_;
};

}  // namespace halcyte
