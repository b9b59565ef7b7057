/*
 * Runs the device side of a virtual socket on top of the shared vhost-user core. Control messages
 * go to the core; guest packets are popped from the transmit queue, checked and passed to a
 * handler; host packets are written into buffers the guest posted on the receive queue. Both ways
 * of sending to the guest obtain their buffer from the same helper, and a bad guest packet may be
 * answered with a reset along that path. A broken ring stops its own queue and is returned as an
 * error. The methods share the core, the statistics and scratch buffers without locking, so calls
 * must not run concurrently.
 */
#include "Platform/vm/vhost_user_vsock_backend.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "Platform/core/log.h"

namespace halcyte {

namespace {

constexpr std::string_view tag = "VsockDevice";

using BackendKind = VsockBackendError::Kind;

Failure<VsockBackendError> backendError(BackendKind kind, std::string detail) { return fail(VsockBackendError{kind, std::move(detail)}); }

// The cast relies on both Kind enums giving the same kinds the same numeric values; a change to
// just one of them would mistranslate errors without a compile error.
VsockBackendError fromCore(const VhostUserDeviceError& e) {
  return VsockBackendError{static_cast<BackendKind>(e.kind), e.detail};
}

}  // namespace

std::string VsockBackendError::description() const {
  switch (kind) {
    case BackendKind::connection: return "The virtual socket device lost its connection to the VM: " + detail;
    case BackendKind::badMessage: return "The VM sent the virtual socket device a malformed message: " + detail;
    case BackendKind::unsupported: return "The VM asked the virtual socket device for something it does not offer: " + detail;
    case BackendKind::memory: return "The virtual socket device could not use the VM's memory: " + detail;
    case BackendKind::brokenRing: return "The VM's virtual socket queue is broken: " + detail;
  }
  return detail;
}

// The configuration callback captures `this`, so the object must stay at its address as long as
// the core may call it. The CID is read anew on each call.
VhostUserVsockBackend::VhostUserVsockBackend(std::uint64_t guestCid)
    : guestCid_(guestCid),
      core_({queueCount, supportedFeatures, supportedProtocolFeatures, std::string(tag)},
            {.configuration =
                 [this] {
                   // The device's configuration space is its guest CID, 8 bytes.
                   std::vector<std::uint8_t> config(8);
                   std::memcpy(config.data(), &guestCid_, config.size());
                   return config;
                 }}) {}

Result<void, VsockBackendError> VhostUserVsockBackend::handleMessage(int fd, vhost_user::Message message) {
  auto handled = core_.handleMessage(fd, std::move(message));
  // Copied before the outcome is examined, so the figure is current even when the message fails.
  // It is the core's running total, hence an assignment and not an addition.
  statistics_.requestsRefused = core_.requestsRefused();
  if (!handled) return fail(fromCore(handled.error()));
  return {};
}

// Also false when the core has no transmit queue to give, so false does not prove that the ring is
// running and empty.
bool VhostUserVsockBackend::transmitPending() {
  auto* q = core_.queue(transmitQueue);
  return q && q->hasAvailable();
}

bool VhostUserVsockBackend::armTransmitKick() {
  auto* q = core_.queue(transmitQueue);
  return q && q->armKick();
}

// Handles at most `maximumChains` chains, so a busy guest cannot hold the caller here without end;
// transmitPending() tells whether more are waiting. Without a transmit queue it succeeds and does
// nothing.
Result<void, VsockBackendError> VhostUserVsockBackend::processTransmit(std::size_t maximumChains) {
  auto* q = core_.queue(transmitQueue);
  if (!q) return {};
  // The chains of a batch go back to the guest together, after the batch-end
  // handler has used what was handed on from them.
  auto returnBatch = [&] {
    if (heldChains_.empty()) return;
    // Has to run before the heads are returned: in-place payloads still lie in guest buffers,
    // which the guest may reuse as soon as it sees them as used.
    if (batchEnd_) batchEnd_();
    // The written length is 0 because the device only reads from transmit buffers.
    for (auto head : heldChains_) q->pushUsed(head, 0);
    heldChains_.clear();
    // One signal covers the whole batch.
    notify(transmitQueue);
  };
  heldChains_.clear();
  for (std::size_t taken = 0; taken < maximumChains; ++taken) {
    auto chain = q->pop(SplitVirtqueue::KickRequest::byArmKick);
    if (!chain) {
      auto detail = std::string(describe(chain.error()));
      // The chains handled before the broken one still go back to the guest, and they do so before
      // the queue is stopped.
      returnBatch();
      core_.stopQueue(transmitQueue);
      logLine(tag, "transmit queue stopped: " + detail);
      return backendError(BackendKind::brokenRing, detail);
    }
    if (!chain.value()) break;
    // The header is parsed once into local memory, so the guest rewriting its
    // buffers meanwhile changes nothing that was checked. The payload is only
    // data: where it lies in one buffer (header and payload together, or the
    // payload after a buffer of just the header) it is handed on in place;
    // otherwise it is gathered here, and the batch ends with that packet, so
    // that the gathered copy is not reused while it is held.
    constexpr std::size_t headerSize = virtio_vsock::headerSize;
    constexpr std::size_t maximumPayload = virtio_vsock::maximumPayloadSize;
    const auto& buffers = chain.value()->buffers;
    // Counts the leading readable buffers; virtio puts the device-readable part of a chain ahead
    // of the writable part.
    std::size_t readable = 0;
    while (readable < buffers.size() && !buffers[readable].writable) ++readable;
    std::span<const std::uint8_t> header, payload;
    bool inPlace = true;
    // With the 44-byte virtio-vsock header, a single buffer of 144 bytes gives a payload of 100.
    if (readable == 1 && buffers[0].length >= headerSize) {
      header = {buffers[0].data, headerSize};
      payload = {buffers[0].data + headerSize, std::min<std::size_t>(buffers[0].length - headerSize, maximumPayload)};
    } else if (readable == 2 && buffers[0].length == headerSize) {
      // The first buffer must match the header's length exactly. If it were longer, its tail would
      // be the start of the payload, which would then lie in two pieces and need gathering.
      header = {buffers[0].data, headerSize};
      payload = {buffers[1].data, std::min<std::size_t>(buffers[1].length, maximumPayload)};
    } else {
      inPlace = false;
      gathered_.clear();
      // Stops at one header plus the largest payload, so a long chain cannot make `gathered_` grow
      // beyond that.
      for (std::size_t i = 0; i < readable && gathered_.size() < headerSize + maximumPayload; ++i) {
        std::size_t take = std::min<std::size_t>(buffers[i].length, headerSize + maximumPayload - gathered_.size());
        gathered_.insert(gathered_.end(), buffers[i].data, buffers[i].data + take);
      }
      // Stays in range for a chain shorter than a header: 20 gathered bytes give a 20-byte header
      // span and an empty payload.
      header = std::span<const std::uint8_t>(gathered_).first(std::min(gathered_.size(), headerSize));
      payload = std::span<const std::uint8_t>(gathered_).subspan(header.size());
    }
    handlePacket(header, payload);
    // Recorded even when the packet was dropped; otherwise the guest would never get those
    // descriptors back.
    heldChains_.push_back(chain.value()->head);
    if (!inPlace) break;
  }
  returnBatch();
  return {};
}

void VhostUserVsockBackend::handlePacket(std::span<const std::uint8_t> headerBytes,
                                         std::span<const std::uint8_t> payload) {
  // The checks run from silent to answered: a packet that cannot be parsed or has the wrong
  // addresses is just counted, while one from the right guest with a wrong type, operation or
  // length also gets a reset.
  auto header = virtio_vsock::parseHeader(headerBytes);
  if (!header) {
    ++statistics_.packetsDropped;
    return;
  }
  // Spoofed or misdirected: not the guest's own packet to answer.
  if (header->sourceCid != guestCid_ || header->destinationCid != virtio_vsock::hostCid) {
    ++statistics_.packetsDropped;
    return;
  }
  if (header->type != virtio_vsock::streamType || !virtio_vsock::knownOperation(header->operation) ||
      header->length > payload.size()) {
    ++statistics_.packetsDropped;
    answerWithReset(*header);
    return;
  }
  ++statistics_.packetsReceived;
  // The buffer may be larger than the packet, so the payload is cut to the length checked above.
  // The span may point into guest memory or `gathered_`, so the handler must not use it after the
  // batch-end handler has run.
  if (handler_) handler_(*header, payload.first(header->length));
}

void VhostUserVsockBackend::answerWithReset(const virtio_vsock::Header& offending) {
  // A reset is not answered with another one, or two peers could go on resetting each other
  // forever.
  if (offending.operation == static_cast<std::uint16_t>(virtio_vsock::Operation::reset)) return;
  virtio_vsock::Header reset;
  reset.sourceCid = virtio_vsock::hostCid;
  reset.destinationCid = guestCid_;
  // The ports are swapped to address the sender: a packet from port 5000 to port 80 is answered
  // from 80 to 5000.
  reset.sourcePort = offending.destinationPort;
  reset.destinationPort = offending.sourcePort;
  reset.type = virtio_vsock::streamType;
  reset.operation = static_cast<std::uint16_t>(virtio_vsock::Operation::reset);
  auto sent = sendToGuest(reset, {});
  // The inner test asks whether a buffer was available, not how many bytes were placed, so a reset
  // with its 0 payload bytes counts. Without a receive buffer the reset is not kept for later.
  if (sent && sent.value()) ++statistics_.resetsSent;
}

namespace {

// Copies `bytes` into the chain's writable buffers from `offset` on, as far as they reach.
void scatter(const std::vector<DescriptorBuffer>& buffers, std::size_t offset, std::span<const std::uint8_t> bytes) {
  for (const auto& buffer : buffers) {
    if (bytes.empty()) return;
    // With offset 44 and buffers of 30 and 100 bytes, the first is skipped, the offset becomes 14,
    // and copying starts at byte 14 of the second.
    if (offset >= buffer.length) {
      offset -= buffer.length;
      continue;
    }
    std::size_t n = std::min<std::size_t>(buffer.length - offset, bytes.size());
    std::memcpy(buffer.data + offset, bytes.data(), n);
    bytes = bytes.subspan(n);
    offset = 0;
  }
}

}  // namespace

// Yields a chain, nothing when the queue is absent or the ring empty, or an error after stopping
// the queue. The caller must finish a chain it gets with pushUsed() or unpop().
Result<std::optional<DescriptorChain>, VsockBackendError> VhostUserVsockBackend::takeReceiveBuffer() {
  auto* q = core_.queue(receiveQueue);
  if (!q) return std::optional<DescriptorChain>{};
  auto chain = q->pop();
  if (!chain) {
    auto detail = std::string(describe(chain.error()));
    core_.stopQueue(receiveQueue);
    logLine(tag, "receive queue stopped: " + detail);
    return backendError(BackendKind::brokenRing, detail);
  }
  if (!chain.value()) return std::optional<DescriptorChain>{};
  // The device needs an rx kick only once it finds the ring empty.
  q->suppressKicks();
  // This minimum is what lets sendToGuest() subtract the header size from the room without
  // wrapping below zero.
  if (chain.value()->readableLength() != 0 || chain.value()->writableLength() < virtio_vsock::headerSize) {
    // Not a receive buffer: returned unused, and the ring is not to be trusted.
    q->pushUsed(chain.value()->head, 0);
    notify(receiveQueue);
    core_.stopQueue(receiveQueue);
    return backendError(BackendKind::brokenRing, "receive buffer smaller than a packet header");
  }
  return std::move(chain.value());
}

// Returns the payload bytes placed, which may be fewer than given; sending the rest is up to the
// caller. No value means that no buffer was available and nothing was sent.
Result<std::optional<std::size_t>, VsockBackendError> VhostUserVsockBackend::sendToGuest(
    virtio_vsock::Header header, std::span<const std::uint8_t> payload, bool notifyGuest) {
  auto chain = takeReceiveBuffer();
  if (!chain) return fail(chain.error());
  if (!chain.value()) return std::optional<std::size_t>{};
  std::uint64_t room = chain.value()->writableLength();
  // With a 44-byte header, 4096 bytes of room leave at most 4052 for the payload.
  std::size_t placed = static_cast<std::size_t>(
      std::min<std::uint64_t>({payload.size(), room - virtio_vsock::headerSize, virtio_vsock::maximumPayloadSize}));
  header.length = static_cast<std::uint32_t>(placed);
  std::uint8_t encoded[virtio_vsock::headerSize];
  virtio_vsock::writeHeader(header, encoded);
  scatter(chain.value()->buffers, 0, encoded);
  // Starting at the header's size keeps header and payload contiguous even where a buffer boundary
  // falls inside either of them.
  scatter(chain.value()->buffers, virtio_vsock::headerSize, payload.first(placed));
  core_.queue(receiveQueue)->pushUsed(chain.value()->head,
                                      static_cast<std::uint32_t>(virtio_vsock::headerSize + placed));
  // A caller sending several packets can pass false and signal once at the end; until then the
  // guest may not notice them.
  if (notifyGuest) notify(receiveQueue);
  return std::optional<std::size_t>(placed);
}

// Lets `fill` write the payload straight into guest memory, sparing a copy. The header is written
// afterwards, since its length is known only then.
Result<std::optional<ssize_t>, VsockBackendError> VhostUserVsockBackend::fillToGuest(virtio_vsock::Header header,
                                                                                    std::size_t maximum,
                                                                                    const PayloadFill& fill,
                                                                                    bool notifyGuest) {
  auto chain = takeReceiveBuffer();
  if (!chain) return fail(chain.error());
  if (!chain.value()) return std::optional<ssize_t>{};
  // The pieces of the writable buffers past the header's bytes.
  std::size_t left = std::min<std::size_t>(maximum, virtio_vsock::maximumPayloadSize);
  std::size_t skip = virtio_vsock::headerSize;
  // The list is a member reused by the next call, so `fill` must not hold on to it.
  auto& pieces = pieces_;
  pieces.clear();
  for (const auto& buffer : chain.value()->buffers) {
    if (left == 0) break;
    // With buffers of 44 and 4096 bytes, the first is used up by the header and the second is
    // offered from its start.
    if (skip >= buffer.length) {
      skip -= buffer.length;
      continue;
    }
    std::size_t n = std::min<std::size_t>(buffer.length - skip, left);
    pieces.push_back({buffer.data + skip, n});
    left -= n;
    skip = 0;
  }
  auto* q = core_.queue(receiveQueue);
  // Either `maximum` was 0 or the chain has room for the header alone. It goes back on the ring
  // unused, and `fill` is not called.
  if (pieces.empty()) {
    q->unpop();
    return std::optional<ssize_t>{};
  }
  ssize_t filled = fill(pieces);
  // No payload came, so the chain is put back for a later packet and the guest sees nothing. The
  // result of `fill` is passed on, which lets the caller tell zero from a negative value.
  if (filled <= 0) {
    q->unpop();
    return std::optional<ssize_t>(filled);
  }
  // `fill` may deliver less than it was offered but must not report more than the pieces hold: the
  // number goes unchanged into the header and the used length.
  header.length = static_cast<std::uint32_t>(filled);
  std::uint8_t encoded[virtio_vsock::headerSize];
  virtio_vsock::writeHeader(header, encoded);
  scatter(chain.value()->buffers, 0, encoded);
  q->pushUsed(chain.value()->head, static_cast<std::uint32_t>(virtio_vsock::headerSize + filled));
  if (notifyGuest) notify(receiveQueue);
  return std::optional<ssize_t>(filled);
}

}  // namespace halcyte
