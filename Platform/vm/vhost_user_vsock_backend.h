#pragma once

// The vhost-user back end of a virtio-vsock device: the shared vhost-user
// core (VhostUserDevice) answers the front end's (QEMU's) control messages
// and owns the guest memory table and the three virtqueues (rx, tx, event);
// this class moves virtio-vsock packets between the guest and the host side.
//
// The guest is hostile: a packet with another source CID, a destination other
// than the host, an unknown operation or type, or a length past its buffer is
// counted and dropped (answered with RST where the sender is the guest
// itself), never handed on. A broken ring stops the device with an error.
//
// Not thread-safe: one thread runs the control connection and the queues.

#include <sys/uio.h>

#include <array>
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
#include "Platform/vm/vhost_user_device.h"
#include "Platform/vm/vhost_user_message.h"
#include "Platform/vm/virtio_vsock_packet.h"

namespace halcyte {

struct VsockBackendError {
  enum class Kind { connection, badMessage, unsupported, memory, brokenRing };
  Kind kind;
  std::string detail;

  std::string description() const;
};

class VhostUserVsockBackend {
 public:
  static constexpr std::size_t receiveQueue = 0;
  static constexpr std::size_t transmitQueue = 1;
  static constexpr std::size_t eventQueue = 2;
  static constexpr std::size_t queueCount = 3;

  static constexpr std::uint64_t supportedFeatures =
      vhost_user::version1Feature | vhost_user::protocolFeaturesFeature | vhost_user::eventIndexFeature;
  static constexpr std::uint64_t supportedProtocolFeatures =
      vhost_user::replyAckProtocolFeature | vhost_user::configProtocolFeature;

  struct Statistics {
    std::uint64_t packetsReceived = 0;  // valid packets from the guest, handed on
    std::uint64_t packetsDropped = 0;   // invalid packets from the guest
    std::uint64_t resetsSent = 0;       // RSTs answering invalid packets
    std::uint64_t requestsRefused = 0;  // vhost-user requests we do not serve
  };

  // A valid packet from the guest; `payload` holds exactly header.length
  // bytes and stays valid until the batch-end handler of its processTransmit()
  // call has returned.
  using PacketHandler = std::function<void(const virtio_vsock::Header&, std::span<const std::uint8_t> payload)>;
  // Runs once a batch of tx packets has been handed on, before their chains
  // go back to the guest: payloads held until then must be used or copied.
  using BatchEndHandler = std::function<void()>;

  explicit VhostUserVsockBackend(std::uint64_t guestCid);

  void setPacketHandler(PacketHandler handler) { handler_ = std::move(handler); }
  void setBatchEndHandler(BatchEndHandler handler) { batchEnd_ = std::move(handler); }

  // Handles one front-end message, writing its reply (if any) to `fd`. An
  // error means the connection must end.
  Result<void, VsockBackendError> handleMessage(int fd, vhost_user::Message message);

  // Chains taken off tx per processTransmit() call.
  static constexpr std::size_t transmitBatch = 256;

  // Takes the packets the guest has queued on tx, at most `maximumChains`, so
  // that a guest adding chains as fast as they are taken cannot hold the
  // device's loop; transmitPending() then says more wait without a kick.
  // The guest is not asked to kick while the device is busy: the loop looks
  // at tx every turn and calls armTransmitKick() before it waits.
  Result<void, VsockBackendError> processTransmit(std::size_t maximumChains = transmitBatch);
  bool transmitPending();
  // Before the loop waits: asks the guest to kick for its next tx packet.
  // True when packets are already waiting (the loop must not wait then).
  bool armTransmitKick();

  // Places one packet on rx with as much of `payload` as the guest's buffer
  // holds (header.length is set to that). Returns the payload bytes placed,
  // or nullopt when rx is not running or the guest has no buffer free.
  // With `notifyGuest` false the guest is not signalled; notifyReceive()
  // then signals once for a batch.
  Result<std::optional<std::size_t>, VsockBackendError> sendToGuest(virtio_vsock::Header header,
                                                                     std::span<const std::uint8_t> payload,
                                                                     bool notifyGuest = true);
  void notifyReceive() { notify(receiveQueue); }

  // Places one packet on rx whose payload `fill` writes straight into the
  // guest's buffer (a readv(2), say): it gets the buffer's pieces after the
  // header, at most `maximum` bytes, and returns the bytes it wrote; 0 or
  // less gives the buffer back unused. Returns fill's result, or nullopt when
  // rx is not running, the guest has no buffer free, or there is no room for
  // a payload (`maximum` 0, or a buffer of just a header).
  using PayloadFill = std::function<ssize_t(std::span<const iovec>)>;
  Result<std::optional<ssize_t>, VsockBackendError> fillToGuest(virtio_vsock::Header header, std::size_t maximum,
                                                                 const PayloadFill& fill, bool notifyGuest = true);

  bool queueRunning(std::size_t index) const { return core_.queueRunning(index); }
  // The eventfd the guest kicks, or -1.
  int kickFd(std::size_t index) const { return core_.kickFd(index); }
  std::uint64_t guestCid() const { return guestCid_; }
  const Statistics& statistics() const { return statistics_; }

 private:
  void notify(std::size_t index) { core_.notify(index); }
  // The next rx chain, checked to be a receive buffer for a packet.
  Result<std::optional<DescriptorChain>, VsockBackendError> takeReceiveBuffer();
  void handlePacket(std::span<const std::uint8_t> header, std::span<const std::uint8_t> payload);
  void answerWithReset(const virtio_vsock::Header& offending);

  std::uint64_t guestCid_;
  VhostUserDevice core_;
  PacketHandler handler_;
  BatchEndHandler batchEnd_;
  Statistics statistics_;
  std::vector<std::uint16_t> heldChains_;  // the tx chains of the batch being handled
  std::vector<std::uint8_t> gathered_;     // a tx packet spread over several buffers
  std::vector<iovec> pieces_;  // fillToGuest's payload pieces, kept to spare an allocation a packet
};

}  // namespace halcyte
