#pragma once

// Delivers messages to the guest's input agent on virtio-socket port 5007:
// each message on a connection of its own (connect, one whole write of the
// bytes, close; nothing is read back, a refused connection is not retried).
// Deliveries of one socket device run one at a time, in order: the next
// connects only after the previous one closed, so a key release never
// overtakes its press. At most kMaxQueued messages wait; more are dropped
// with a log line.
//
// Main sequence only; the socket device must outlive every deliverer of it.

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/core/main_executor.h"
#include "Platform/vm/socket_device.h"

namespace halcyte {

class GuestInputDelivery : public std::enable_shared_from_this<GuestInputDelivery> {
 public:
  static constexpr VsockPort vsockPort = 5007;
  static constexpr std::size_t kMaxQueued = 256;
  // Told on the main sequence whether the connection was established, and
  // why not.
  using Done = std::function<void(bool connected, const std::string& failure)>;

  // The one deliverer of `device`, made on first use and kept while a
  // bridge holds it.
  static std::shared_ptr<GuestInputDelivery> forDevice(SocketDevice& device, MainExecutor& executor);

  GuestInputDelivery(SocketDevice& device, MainExecutor& executor) : device_(device), executor_(executor) {}
  GuestInputDelivery(const GuestInputDelivery&) = delete;
  GuestInputDelivery& operator=(const GuestInputDelivery&) = delete;

  // Queues one message; false (and `done` is never called) when the queue
  // is full.
  bool deliver(std::string bytes, Done done = {});
  // The compact JSON text of `message`; none when it cannot be serialised
  // (text that is not UTF-8), and then nothing is sent.
  static std::optional<std::string> compactText(const nlohmann::json& message);

  std::size_t queued() const { return queue_.size(); }
  bool busy() const { return busy_; }

 private:
  struct Message {
    std::string bytes;
    Done done;
  };
  void next();
  void finished(bool connected, const std::string& failure, Done done);

  SocketDevice& device_;
  MainExecutor& executor_;
  std::deque<Message> queue_;
  bool busy_ = false;
};

// Who names a message's DevTools target, and who decides when it is
// delivered (the owner of a shared VM orders deliveries with its window
// operations). Both unset for an ordinary window.
struct GuestInputRouting {
  // Returns the target id each message must carry; none drops the message.
  std::function<std::optional<std::string>()> targetProvider;
  // Receives each delivery instead of running it at once.
  std::function<void(std::function<void()> deliver)> deliveryGate;

  // Adds "targetId", then hands `deliver` the message (through the gate
  // when one is set). False when the target provider dropped it.
  bool route(nlohmann::json message, std::function<void(const nlohmann::json&)> deliver) const;
};

}  // namespace halcyte
