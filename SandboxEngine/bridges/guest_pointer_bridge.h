#pragma once

// Carries the host pointer to the guest's pointer agent: one JSON line per
// update ({"x":0.5,"y":0.25,"buttons":1}) over a connection the host opens to
// guest port 5821. Button changes go out at once; plain motion is coalesced
// to at most one update per 1/120 s. The connection is non-blocking and
// writes never raise SIGPIPE, so nothing here blocks the main thread; a
// backlog past the queue's bound counts as a dead transport and reconnects
// with every button released.
//
// Lives on the main sequence: construct it, call it and destroy it there.
// The socket device must outlive the bridge.

#include <memory>
#include <optional>

#include "Platform/core/main_executor.h"
#include "Platform/settings/user_defaults.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/pointer_wire_queue.h"

namespace halcyte {

class GuestPointerBridge {
 public:
  static constexpr VsockPort vsockPort = 5821;
  static constexpr int kMaxConnectAttempts = 60;
  static constexpr MainExecutor::Duration kRetryDelay = std::chrono::milliseconds(500);
  static constexpr MainExecutor::Duration kMotionInterval = std::chrono::nanoseconds(1'000'000'000 / 120);
  static constexpr MainExecutor::Duration kWouldBlockDelay = std::chrono::milliseconds(5);

  // Starts connecting at once. `defaults` supplies "vm.traceGPUFrames".
  GuestPointerBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor,
                     const UserDefaults& defaults = UserDefaults::standard());
  ~GuestPointerBridge();  // stop()
  GuestPointerBridge(const GuestPointerBridge&) = delete;
  GuestPointerBridge& operator=(const GuestPointerBridge&) = delete;

  bool isConnected() const { return isConnected_; }

  // x and y as fractions of the guest display (clamped to 0...1; non-finite
  // values are dropped), buttons as a 3-bit mask. `immediately` for button
  // changes; motion waits for the next 1/120 s slot.
  void send(double x, double y, int buttons, bool immediately);

  // Terminal: drops the connection, the queue and every scheduled flush.
  void stop();

  // For tests: attempts since the last success, and the queue.
  int retryCount() const { return retryCount_; }
  const PointerWireQueue& outgoing() const { return outgoing_; }

 private:
  struct Pending {
    double x, y;
    int buttons;
    bool immediate;
  };

  void connect();
  void handleConnected(UniqueFd descriptor);
  void handleConnectFailed();
  void scheduleRetry();
  void dropConnection();
  void flush();
  void scheduleFlush(MainExecutor::Duration delay);

  SocketDevice& device_;
  MainExecutor& executor_;
  const UserDefaults& defaults_;
  std::shared_ptr<GuestPointerBridge*> alive_;  // work from other threads checks it on main
  bool isConnected_ = false;
  bool connecting_ = false;
  bool stopped_ = false;
  int retryCount_ = 0;
  UniqueFd descriptor_;
  std::optional<Pending> pending_;
  PointerWireQueue outgoing_;
  ScopedTimer flushTask_;
  ScopedTimer retryTask_;
};

}  // namespace halcyte
