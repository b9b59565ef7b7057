#pragma once

// The part every vhost-user back end shares: it answers the front end's
// (QEMU's) control messages for features, the memory table, the split
// rings with their kick, call and error eventfds, and the configuration
// space, and owns the running rings. A device (vsock, GPU) adds its own
// features, queue count, configuration bytes and queue handling on top.
//
// Everything the front end sends is checked before use: payload sizes per
// request, queue indices, ring sizes, descriptors only where a request
// carries them; ring memory and every descriptor go through GuestMemory
// and SplitVirtqueue, which bound them to one region of guest RAM and cap
// chains at the ring size. A broken ring stops that ring with an error.
//
// Not thread-safe: one thread or strand runs the control connection and the
// queues.

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/guest_memory.h"
#include "Platform/vm/split_virtqueue.h"
#include "Platform/vm/vhost_user_message.h"

namespace halcyte {

struct VhostUserDeviceError {
  // The order matches the device error kinds built on it.
  enum class Kind { connection, badMessage, unsupported, memory, brokenRing };
  Kind kind;
  std::string detail;
};

class VhostUserDevice {
 public:
  struct Description {
    std::size_t queueCount = 1;
    std::uint64_t features = vhost_user::version1Feature | vhost_user::protocolFeaturesFeature;
    std::uint64_t protocolFeatures = vhost_user::replyAckProtocolFeature | vhost_user::configProtocolFeature;
    std::string logTag = "VhostUser";
  };
  struct Hooks {
    // The configuration space as the guest reads it.
    std::function<std::vector<std::uint8_t>()> configuration;
    // A front-end SET_CONFIG; unset: refused.
    std::function<void(std::uint32_t offset, std::span<const std::uint8_t> data)> setConfiguration;
    // A ring started or stopped (GET_VRING_BASE, disable, a new memory
    // table, RESET_OWNER).
    std::function<void(std::size_t queue)> queueStarted;
    std::function<void(std::size_t queue)> queueStopped;
    // The front end sent a new memory table.
    std::function<void(const GuestMemory&)> memoryChanged;
    // A request this core does not know, with its descriptors; none when the
    // device does not know it either (it is refused).
    std::function<std::optional<Result<void, VhostUserDeviceError>>(vhost_user::Message&)> deviceRequest;
    // Requests of the device that may carry descriptors.
    std::vector<std::uint32_t> deviceRequestsWithFds;
  };

  explicit VhostUserDevice(Description description, Hooks hooks = {});

  // Handles one front-end message, writing its reply (if any) to `fd`. A
  // request neither side offers is refused (counted), not fatal; any other
  // error means the connection must end.
  Result<void, VhostUserDeviceError> handleMessage(int fd, vhost_user::Message message);

  std::size_t queueCount() const { return queues_.size(); }
  bool queueRunning(std::size_t index) const { return index < queues_.size() && queues_[index].running.has_value(); }
  // The running ring, or null.
  SplitVirtqueue* queue(std::size_t index) {
    return queueRunning(index) ? &*queues_[index].running : nullptr;
  }
  // The eventfd the guest kicks, or -1.
  int kickFd(std::size_t index) const { return index < queues_.size() ? queues_[index].kick.get() : -1; }
  // Signals the guest that `index` has used buffers, unless it asked not to
  // be signalled yet.
  void notify(std::size_t index);
  // Stops a ring (a broken one, or on the device's own decision).
  void stopQueue(std::size_t index);
  const GuestMemory& memory() const { return memory_; }
  std::uint64_t acknowledgedFeatures() const { return features_; }
  std::uint64_t requestsRefused() const { return requestsRefused_; }

 private:
  struct Queue {
    std::uint16_t size = 0;
    SplitVirtqueue::Layout layout;
    bool hasLayout = false;
    std::uint16_t nextAvailable = 0;
    bool enabled = false;
    UniqueFd kick, call, error;
    std::optional<SplitVirtqueue> running;
  };

  Result<void, VhostUserDeviceError> dispatch(int fd, vhost_user::Message& message, bool& replied);
  Result<void, VhostUserDeviceError> setVringFd(vhost_user::Message& message);
  Result<void, VhostUserDeviceError> setMemoryTable(const vhost_user::Message& message);
  Result<void, VhostUserDeviceError> startIfReady(std::size_t index);
  bool carriesFds(std::uint32_t request) const;
  bool eventIndex() const { return (features_ & vhost_user::eventIndexFeature) != 0; }

  Description description_;
  Hooks hooks_;
  bool owned_ = false;
  std::uint64_t features_ = 0;
  std::uint64_t protocolFeatures_ = 0;
  GuestMemory memory_;
  std::vector<Queue> queues_;
  std::uint64_t requestsRefused_ = 0;
};

}  // namespace halcyte
