#pragma once

// The request/reply client of the guest's shared-window controller on
// virtio-socket port 5832. Every request opens a connection of its own,
// writes one canonical JSON line and reads one JSON line back. The bridge
// checks the VM's run state first, frames and limits both lines, matches the
// reply's "id" to the request and remembers the controller's "epoch"; what a
// reply means is for the caller. A reply with "ok" false is returned, not
// thrown; the bridge never retries.
//
// request() and every field live on the main sequence. The exchange (blocking
// poll, write and read) runs on the bridge's own thread
// "io.halcyte.shared-windows", never on the main thread; so does the wait for
// the connection on a device that can connect on its caller's threads (the
// attempt itself starts, without blocking, on the main sequence).

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "Platform/vm/virtual_machine.h"
#include "SandboxEngine/shared-windows/shared_window_error.h"

namespace halcyte {

// The waits of one request; tests shorten them.
struct SharedWindowControllerTiming {
  MainExecutor::Duration stateStep = std::chrono::milliseconds(20);
  MainExecutor::Duration stateLimit = std::chrono::seconds(10);
  MainExecutor::Duration connectLimit = std::chrono::seconds(10);
  std::chrono::milliseconds exchangeDeadline{30000};
  std::chrono::milliseconds pollSlice{1000};
};

class SharedWindowControllerBridge {
 public:
  static constexpr VsockPort vsockPort = 5832;
  static constexpr std::size_t lineLimit = 65536;
  static constexpr std::size_t readChunk = 4096;
  static constexpr std::int64_t largestID = 9007199254740991;  // 2^53 - 1

  using Timing = SharedWindowControllerTiming;

  // The texts of the channel's own failures (code 1).
  static constexpr const char* invalidRequest = "Invalid or overlapping shared-window request";
  static constexpr const char* resumeTimedOut = "Timed out waiting for the browser VM to resume";
  static constexpr const char* notRunning = "Browser VM is not running";
  static constexpr const char* requestTooLong = "Shared-window request exceeds limit";
  static constexpr const char* connectTimedOut = "Shared-window connection timed out";
  static constexpr const char* cannotConfigure = "Cannot configure controller connection";
  static constexpr const char* writeFailed = "Controller request write failed";
  static constexpr const char* exchangeTimedOut = "Shared-window controller timed out";
  static constexpr const char* pollFailed = "Controller connection poll failed";
  static constexpr const char* connectionClosed = "Controller connection closed";
  static constexpr const char* replyTruncated = "Controller reply truncated";
  static constexpr const char* replyTooLong = "Controller reply exceeds limit";
  static constexpr const char* invalidReply = "Invalid controller reply";
  static constexpr const char* missingEpoch = "Missing controller epoch";
  static constexpr const char* controllerRestarted = "Shared-window controller restarted; reconciliation required";

  // `device` must outlive the bridge; `virtualMachine` is looked at before
  // each request while it exists.
  SharedWindowControllerBridge(MainExecutor& executor, SocketDevice& device,
                               std::weak_ptr<VirtualMachine> virtualMachine, Timing timing = {});
  // Wakes an exchange in progress (it fails) and joins the thread.
  ~SharedWindowControllerBridge();
  SharedWindowControllerBridge(const SharedWindowControllerBridge&) = delete;
  SharedWindowControllerBridge& operator=(const SharedWindowControllerBridge&) = delete;

  // Sends `command` with `fields` (an object, possibly empty) and returns the
  // whole reply. Throws SharedWindowError (code 1); the socket device's
  // connect failure (SocketDeviceFailure) and nlohmann-json's errors pass
  // through unchanged.
  Task<nlohmann::json> request(std::string command, nlohmann::json fields = nlohmann::json::object());

  // The request line's bytes without the line feed: compact, keys sorted at
  // every depth, "/" escaped as "\/", UTF-8.
  static std::string canonicalLine(const nlohmann::json& object);

  std::int64_t nextID() const { return nextID_; }
  bool busy() const { return busy_; }
  const std::optional<std::string>& epoch() const { return epoch_; }
  // Forgets the remembered epoch, for the owner's recovery after a controller
  // restart; the next accepted reply fixes it again.
  void forgetEpoch() { epoch_.reset(); }

 private:
  // Connects through the device within the connect limit, then runs the
  // exchange on the bridge's thread.
  Task<nlohmann::json> connectAndExchange(std::string line, std::int64_t id);

  MainExecutor& executor_;
  SocketDevice& device_;
  std::weak_ptr<VirtualMachine> virtualMachine_;
  Timing timing_;
  std::int64_t nextID_ = 1;
  bool busy_ = false;
  std::optional<std::string> epoch_;
  std::shared_ptr<int> wake_;  // eventfd that ends a blocked exchange at destruction
  // False once the bridge is gone: a request resumed after that touches none
  // of its members and fails with "Controller connection closed".
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  // The exchange thread; a connect completing after the bridge has gone finds it gone too.
  struct Worker {
    WorkerPool thread{1};
    SerialQueue queue{thread, "io.halcyte.shared-windows"};
  };
  std::shared_ptr<Worker> worker_ = std::make_shared<Worker>();
};

}  // namespace halcyte
