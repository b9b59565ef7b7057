/*
 * Sends queued byte strings to the guest one connection at a time, and applies the routing that
 * picks a target and a moment for each message. deliver() queues, next() starts a connect, its
 * callback writes and closes, and finished() comes back on the main sequence to start the next
 * one. queue_ and busy_ are touched on the main sequence only, so they need no lock.
 */
#include "BrowserBridges/tabs-input/guest_input_delivery.h"

#include <sys/socket.h>

#include <cerrno>
#include <map>

#include "Platform/core/log.h"

namespace halcyte {

// The map holds weak pointers and keeps no deliverer alive by itself. A deliverer made for a
// different executor is not reused; the new one takes its slot.
std::shared_ptr<GuestInputDelivery> GuestInputDelivery::forDevice(SocketDevice& device, MainExecutor& executor) {
  static std::map<SocketDevice*, std::weak_ptr<GuestInputDelivery>> deliverers;
  std::erase_if(deliverers, [](const auto& entry) { return entry.second.expired(); });
  auto& slot = deliverers[&device];
  auto existing = slot.lock();
  if (existing && &existing->executor_ == &executor) return existing;
  auto made = std::make_shared<GuestInputDelivery>(device, executor);
  slot = made;
  return made;
}

std::optional<std::string> GuestInputDelivery::compactText(const nlohmann::json& message) {
  try {
    return message.dump();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

bool GuestInputDelivery::deliver(std::string bytes, Done done) {
  if (queue_.size() >= kMaxQueued) {
    logLine("GuestInput", "input agent queue full (" + std::to_string(kMaxQueued) + "), dropping a message");
    return false;
  }
  queue_.push_back({std::move(bytes), std::move(done)});
  if (!busy_) next();
  return true;
}

void GuestInputDelivery::next() {
  if (queue_.empty()) {
    busy_ = false;
    return;
  }
  busy_ = true;
  // The callback may outlive this object, so it shares ownership of the message and holds only a
  // weak reference to the deliverer.
  auto message = std::make_shared<Message>(std::move(queue_.front()));
  queue_.pop_front();
  std::weak_ptr<GuestInputDelivery> weak = shared_from_this();
  MainExecutor* executor = &executor_;
  device_.connect(vsockPort, [weak, executor, message](Result<UniqueFd, SocketDeviceFailure> connection) {
    // On the device's queue: one write of the whole message, then close.
    bool connected = static_cast<bool>(connection);
    std::string failure;
    if (connected) {
      const std::string& bytes = message->bytes;
      ssize_t n;
      do {
        // MSG_NOSIGNAL turns a closed peer into an error instead of SIGPIPE; MSG_DONTWAIT keeps a
        // full socket buffer from blocking the device's queue.
        n = ::send(connection.value().get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      } while (n < 0 && errno == EINTR);
      if (n != static_cast<ssize_t>(bytes.size()) && halcyteDebug())
        logLine("GuestInput", "short write to the input agent (" + std::to_string(n) + " of " +
                                  std::to_string(bytes.size()) + " bytes)");
      // Must close before the post below, because finished() opens the next connection.
      connection.value().reset();
    } else {
      failure = connection.error().description();
    }
    executor->post([weak, connected, failure, done = std::move(message->done)]() mutable {
      if (auto self = weak.lock()) self->finished(connected, failure, std::move(done));
    });
  });
}

void GuestInputDelivery::finished(bool connected, const std::string& failure, Done done) {
  // busy_ is still true here, so a deliver() made inside done only queues, and next() then takes
  // the messages in order.
  if (done) done(connected, failure);
  next();
}

bool GuestInputRouting::route(nlohmann::json message, std::function<void(const nlohmann::json&)> deliver) const {
  if (targetProvider) {
    // The target is chosen now, not when a gate later runs the delivery.
    auto target = targetProvider();
    if (!target) return false;
    message["targetId"] = *target;
  }
  if (deliveryGate) {
    deliveryGate([message = std::move(message), deliver = std::move(deliver)] { deliver(message); });
  } else {
    deliver(message);
  }
  return true;
}

}  // namespace halcyte
