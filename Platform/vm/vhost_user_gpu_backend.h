#pragma once

// The vhost-user back end of QEMU's vhost-user-gpu-pci, served inside this
// process on one serial queue: the shared vhost-user core answers the front
// end's control messages on the connection; the guest's kicks of the
// control queue (0) and the cursor queue (1) become `kicked` events; the
// device's owner takes requests off the rings and hands them back.
//
// Features: VERSION_1 and VIRTIO_GPU_F_VIRGL (with the protocol features
// reply-ack and config). GET_CONFIG serves the 16-byte configuration space
// the owner sets (QEMU replaces num_scanouts and events_read with its own).
// QEMU's GPU display socket (VHOST_USER_GPU_SET_SOCKET) is accepted and left
// unused: frames go to the host's own view, never back to QEMU.
//
// The end: the front end closing the connection ends the back end without
// an error (QEMU went away); a malformed message or a broken ring ends it
// with one. After the end, or close(), no event runs again.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "Platform/core/unique_fd.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/vhost_user_device.h"

namespace halcyte {

class VhostUserGpuBackend : public std::enable_shared_from_this<VhostUserGpuBackend> {
 public:
  static constexpr std::size_t controlQueue = 0;
  static constexpr std::size_t cursorQueue = 1;
  static constexpr std::size_t queueCount = 2;
  static constexpr std::uint64_t virglFeature = 1ull << 0;
  static constexpr std::uint32_t setSocketRequest = 33;  // VHOST_USER_GPU_SET_SOCKET
  static constexpr std::uint64_t supportedFeatures =
      virglFeature | vhost_user::version1Feature | vhost_user::protocolFeaturesFeature;
  static constexpr std::size_t configurationSize = 16;

  struct Events {
    std::function<void(std::size_t queue)> kicked;
    std::function<void(const GuestMemory&)> memoryChanged;
    std::function<void(std::size_t queue)> queueStarted;
    std::function<void(std::size_t queue)> queueStopped;
    // The back end ended: none when the front end closed the connection.
    std::function<void(std::optional<VhostUserDeviceError>)> ended;
  };

  // Serves `connection` on `queue` once start() ran. Events run there.
  static std::shared_ptr<VhostUserGpuBackend> create(SerialQueue& queue, UniqueFd connection, Events events);
  ~VhostUserGpuBackend();

  // Any thread; start() once.
  void start();
  void close();

  // On the queue only.
  void setConfiguration(const std::array<std::uint8_t, configurationSize>& configuration) {
    configuration_ = configuration;
  }
  bool queueRunning(std::size_t queue) const { return core_.queueRunning(queue); }
  // The next chain of `queue`: none when it is empty or not running. A
  // broken ring ends the back end with its error (and yields none).
  std::optional<DescriptorChain> pop(std::size_t queue);
  // Returns a chain as used and signals the guest; ignored unless running.
  void pushUsed(std::size_t queue, std::uint16_t head, std::uint32_t written);
  const GuestMemory& memory() const { return core_.memory(); }
  std::uint64_t requestsRefused() const { return core_.requestsRefused(); }
  bool ended() const { return ended_; }

 private:
  struct Watch;
  VhostUserGpuBackend(SerialQueue& queue, UniqueFd connection, Events events);

  void waitForMessage();
  void onMessage();
  void watchKick(std::size_t queue);
  void armKick(std::size_t queue, std::uint64_t serial);
  void end(std::optional<VhostUserDeviceError> why);

  SerialQueue& queue_;
  Events events_;
  VhostUserDevice core_;
  std::unique_ptr<Watch> control_;
  std::array<std::unique_ptr<Watch>, queueCount> kicks_;
  std::array<std::uint64_t, queueCount> kickSerial_{};  // tells a replaced kick watch's wakeups apart
  std::array<std::uint8_t, configurationSize> configuration_{};
  UniqueFd displaySocket_;  // QEMU's GPU display socket, held and unused
  bool ended_ = false;
};

}  // namespace halcyte
