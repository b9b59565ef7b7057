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

using vhost_user::Request;
using Kind = VsockBackendError::Kind;

Failure<VsockBackendError> error(Kind kind, std::string detail) { return fail(VsockBackendError{kind, std::move(detail)}); }

Failure<VsockBackendError> badMessage(std::uint32_t request, std::string_view what) {
  return error(Kind::badMessage, "request " + std::to_string(request) + ": " + std::string(what));
}

bool requestCarriesFds(std::uint32_t request) {
  switch (static_cast<Request>(request)) {
    case Request::setMemTable:
    case Request::setVringKick:
    case Request::setVringCall:
    case Request::setVringErr:
    case Request::setLogFd: return true;
    default: return false;
  }
}

}  // namespace

std::string VsockBackendError::description() const {
  switch (kind) {
    case Kind::connection: return "The virtual socket device lost its connection to the VM: " + detail;
    case Kind::badMessage: return "The VM sent the virtual socket device a malformed message: " + detail;
    case Kind::unsupported: return "The VM asked the virtual socket device for something it does not offer: " + detail;
    case Kind::memory: return "The virtual socket device could not use the VM's memory: " + detail;
    case Kind::brokenRing: return "The VM's virtual socket queue is broken: " + detail;
  }
  return detail;
}

VhostUserVsockBackend::VhostUserVsockBackend(std::uint64_t guestCid) : guestCid_(guestCid) {}

Result<void, VsockBackendError> VhostUserVsockBackend::handleMessage(int fd, vhost_user::Message message) {
  if (!message.fds.empty() && !requestCarriesFds(message.request))
    return badMessage(message.request, "unexpected descriptors");
  bool replied = false;
  auto result = dispatch(fd, message, replied);
  bool ack = (protocolFeatures_ & vhost_user::replyAckProtocolFeature) && message.needsReply();
  if (ack && !replied) {
    auto status = vhost_user::encodeU64(result.ok() ? 0 : 1);
    if (!vhost_user::sendReply(fd, message.request, status)) return error(Kind::connection, "reply failed");
  }
  if (!result && result.error().kind == Kind::unsupported) {
    // Refused, not fatal: the front end learns it from the ack or the missing feature.
    ++statistics_.requestsRefused;
    logLine(tag, "refused: " + result.error().detail);
    return {};
  }
  return result;
}

Result<void, VsockBackendError> VhostUserVsockBackend::dispatch(int fd, vhost_user::Message& m, bool& replied) {
  auto reply = [&](std::span<const std::uint8_t> payload) -> Result<void, VsockBackendError> {
    replied = true;
    if (!vhost_user::sendReply(fd, m.request, payload)) return error(Kind::connection, "reply failed");
    return {};
  };
  auto queueIndex = [&](std::uint32_t index) -> std::optional<std::size_t> {
    if (index >= queueCount) return std::nullopt;
    return index;
  };

  switch (static_cast<Request>(m.request)) {
    case Request::getFeatures:
      if (!m.payload.empty() && m.payload.size() != 8) return badMessage(m.request, "payload size");
      return reply(vhost_user::encodeU64(supportedFeatures));
    case Request::setFeatures: {
      auto features = vhost_user::decodeU64(m.payload);
      if (!features) return badMessage(m.request, "payload size");
      if (*features & ~supportedFeatures) return badMessage(m.request, "features not offered");
      if (!(*features & vhost_user::version1Feature)) return error(Kind::unsupported, "legacy virtio");
      features_ = *features;
      return {};
    }
    case Request::getProtocolFeatures:
      if (!m.payload.empty() && m.payload.size() != 8) return badMessage(m.request, "payload size");
      return reply(vhost_user::encodeU64(supportedProtocolFeatures));
    case Request::setProtocolFeatures: {
      auto features = vhost_user::decodeU64(m.payload);
      if (!features) return badMessage(m.request, "payload size");
      if (*features & ~supportedProtocolFeatures) return badMessage(m.request, "protocol features not offered");
      protocolFeatures_ = *features;
      return {};
    }
    case Request::setOwner:
      owned_ = true;
      return {};
    case Request::resetOwner:
      for (std::size_t i = 0; i < queueCount; ++i) stop(i);
      owned_ = false;
      return {};
    case Request::setMemTable:
      return setMemoryTable(m);
    case Request::setVringNum: {
      auto state = vhost_user::decodeVringState(m.payload);
      if (!state) return badMessage(m.request, "payload size");
      auto index = queueIndex(state->index);
      if (!index) return badMessage(m.request, "queue index");
      if (state->number == 0 || state->number > SplitVirtqueue::maximumSize || (state->number & (state->number - 1)))
        return badMessage(m.request, "queue size");
      if (queues_[*index].running) return badMessage(m.request, "queue is running");
      queues_[*index].size = static_cast<std::uint16_t>(state->number);
      return {};
    }
    case Request::setVringAddr: {
      auto address = vhost_user::decodeVringAddress(m.payload);
      if (!address) return badMessage(m.request, "payload size");
      auto index = queueIndex(address->index);
      if (!index) return badMessage(m.request, "queue index");
      auto& q = queues_[*index];
      q.layout = {address->descriptorUser, address->availableUser, address->usedUser};
      q.hasLayout = true;
      if (q.running) {
        stop(*index);
        return startIfReady(*index);
      }
      return {};
    }
    case Request::setVringBase: {
      auto state = vhost_user::decodeVringState(m.payload);
      if (!state) return badMessage(m.request, "payload size");
      auto index = queueIndex(state->index);
      if (!index) return badMessage(m.request, "queue index");
      if (state->number > 0xffff) return badMessage(m.request, "ring base");
      if (queues_[*index].running) return badMessage(m.request, "queue is running");
      queues_[*index].nextAvailable = static_cast<std::uint16_t>(state->number);
      return {};
    }
    case Request::getVringBase: {
      auto state = vhost_user::decodeVringState(m.payload);
      if (!state) return badMessage(m.request, "payload size");
      auto index = queueIndex(state->index);
      if (!index) return badMessage(m.request, "queue index");
      stop(*index);
      auto& q = queues_[*index];
      q.kick.reset();
      q.enabled = false;
      return reply(vhost_user::encodeVringState({state->index, q.nextAvailable}));
    }
    case Request::setVringKick:
    case Request::setVringCall:
    case Request::setVringErr:
      return setVringFd(m);
    case Request::setVringEnable: {
      auto state = vhost_user::decodeVringState(m.payload);
      if (!state) return badMessage(m.request, "payload size");
      auto index = queueIndex(state->index);
      if (!index || state->number > 1) return badMessage(m.request, "queue index or state");
      queues_[*index].enabled = state->number == 1;
      if (!queues_[*index].enabled) {
        stop(*index);
        return {};
      }
      return startIfReady(*index);
    }
    case Request::getConfig: {
      auto request = vhost_user::decodeConfigRequest(m.payload);
      if (!request) return badMessage(m.request, "payload size");
      // The device's configuration space is its guest CID, 8 bytes.
      std::uint8_t config[8];
      std::memcpy(config, &guestCid_, sizeof config);
      if (request->offset > sizeof config || request->size > sizeof config - request->offset) {
        // An empty reply tells the front end the read failed.
        return reply(vhost_user::encodeConfig(*request, {}));
      }
      return reply(vhost_user::encodeConfig(*request, std::span(config + request->offset, request->size)));
    }
    default:
      return error(Kind::unsupported, "request " + std::to_string(m.request));
  }
}

Result<void, VsockBackendError> VhostUserVsockBackend::setMemoryTable(const vhost_user::Message& m) {
  auto regions = vhost_user::decodeMemoryTable(m.payload);
  if (!regions) return badMessage(m.request, "memory table size");
  if (regions->size() != m.fds.size()) return badMessage(m.request, "one descriptor per region expected");
  auto memory = GuestMemory::map(*regions, m.fds);
  if (!memory) return error(Kind::memory, std::string(describe(memory.error())));
  // Running queues point into the old mapping: stop them, swap, restart.
  std::array<bool, queueCount> wasRunning{};
  for (std::size_t i = 0; i < queueCount; ++i) {
    wasRunning[i] = queues_[i].running.has_value();
    stop(i);
  }
  memory_ = std::move(*memory);
  for (std::size_t i = 0; i < queueCount; ++i) {
    if (wasRunning[i]) {
      if (auto started = startIfReady(i); !started) return started;
    }
  }
  return {};
}

Result<void, VsockBackendError> VhostUserVsockBackend::setVringFd(vhost_user::Message& m) {
  auto value = vhost_user::decodeU64(m.payload);
  if (!value) return badMessage(m.request, "payload size");
  if (*value & ~(vhost_user::vringIndexMask | vhost_user::vringNoFdFlag)) return badMessage(m.request, "flags");
  std::size_t index = *value & vhost_user::vringIndexMask;
  if (index >= queueCount) return badMessage(m.request, "queue index");
  bool noFd = (*value & vhost_user::vringNoFdFlag) != 0;
  if (m.fds.size() != (noFd ? 0u : 1u)) return badMessage(m.request, "descriptor count");
  UniqueFd fd = noFd ? UniqueFd() : std::move(m.fds[0]);
  auto& q = queues_[index];
  switch (static_cast<Request>(m.request)) {
    case Request::setVringKick:
      // Polling a ring without a kick descriptor is not offered.
      if (noFd) return error(Kind::unsupported, "polled queue");
      q.kick = std::move(fd);
      // Without protocol features a ring starts on its kick descriptor.
      if (!(features_ & vhost_user::protocolFeaturesFeature)) q.enabled = true;
      return startIfReady(index);
    case Request::setVringCall: q.call = std::move(fd); return {};
    default: q.error = std::move(fd); return {};
  }
}

Result<void, VsockBackendError> VhostUserVsockBackend::startIfReady(std::size_t index) {
  auto& q = queues_[index];
  if (q.running || !q.enabled || !q.kick || !q.hasLayout || q.size == 0 || memory_.empty()) return {};
  auto queue = SplitVirtqueue::create(memory_, q.size, q.layout, q.nextAvailable);
  if (!queue) return error(Kind::brokenRing, std::string(describe(queue.error())));
  q.running = std::move(*queue);
  return {};
}

void VhostUserVsockBackend::stop(std::size_t index) {
  auto& q = queues_[index];
  if (!q.running) return;
  q.nextAvailable = q.running->nextAvailable();
  q.running.reset();
}

void VhostUserVsockBackend::notify(std::size_t index) {
  if (!queues_[index].call) return;
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(queues_[index].call.get(), &one, sizeof one);
}

Result<void, VsockBackendError> VhostUserVsockBackend::processTransmit() {
  auto& q = queues_[transmitQueue];
  if (!q.running) return {};
  std::vector<std::uint8_t> packet;
  bool returned = false;
  for (;;) {
    auto chain = q.running->pop();
    if (!chain) {
      auto detail = std::string(describe(chain.error()));
      if (returned) notify(transmitQueue);
      stop(transmitQueue);
      logLine(tag, "transmit queue stopped: " + detail);
      return error(Kind::brokenRing, detail);
    }
    if (!chain.value()) break;
    // Copied out before parsing: the guest may rewrite its buffers meanwhile.
    packet.clear();
    constexpr std::size_t limit = virtio_vsock::headerSize + virtio_vsock::maximumPayloadSize;
    for (const auto& buffer : chain.value()->buffers) {
      if (buffer.writable || packet.size() >= limit) break;
      std::size_t take = std::min<std::size_t>(buffer.length, limit - packet.size());
      packet.insert(packet.end(), buffer.data, buffer.data + take);
    }
    q.running->pushUsed(chain.value()->head, 0);
    returned = true;
    handlePacket(packet);
  }
  if (returned) notify(transmitQueue);
  return {};
}

void VhostUserVsockBackend::handlePacket(std::span<const std::uint8_t> packet) {
  auto header = virtio_vsock::parseHeader(packet);
  if (!header) {
    ++statistics_.packetsDropped;
    return;
  }
  // Spoofed or misdirected: not the guest's own packet to answer.
  if (header->sourceCid != guestCid_ || header->destinationCid != virtio_vsock::hostCid) {
    ++statistics_.packetsDropped;
    return;
  }
  std::size_t payloadSize = packet.size() - virtio_vsock::headerSize;
  if (header->type != virtio_vsock::streamType || !virtio_vsock::knownOperation(header->operation) ||
      header->length > payloadSize) {
    ++statistics_.packetsDropped;
    answerWithReset(*header);
    return;
  }
  ++statistics_.packetsReceived;
  if (handler_) handler_(*header, packet.subspan(virtio_vsock::headerSize, header->length));
}

void VhostUserVsockBackend::answerWithReset(const virtio_vsock::Header& offending) {
  if (offending.operation == static_cast<std::uint16_t>(virtio_vsock::Operation::reset)) return;
  virtio_vsock::Header reset;
  reset.sourceCid = virtio_vsock::hostCid;
  reset.destinationCid = guestCid_;
  reset.sourcePort = offending.destinationPort;
  reset.destinationPort = offending.sourcePort;
  reset.type = virtio_vsock::streamType;
  reset.operation = static_cast<std::uint16_t>(virtio_vsock::Operation::reset);
  auto sent = sendToGuest(reset, {});
  if (sent && sent.value()) ++statistics_.resetsSent;
}

Result<std::optional<std::size_t>, VsockBackendError> VhostUserVsockBackend::sendToGuest(
    virtio_vsock::Header header, std::span<const std::uint8_t> payload, bool notifyGuest) {
  auto& q = queues_[receiveQueue];
  if (!q.running) return std::optional<std::size_t>{};
  auto chain = q.running->pop();
  if (!chain) {
    auto detail = std::string(describe(chain.error()));
    stop(receiveQueue);
    logLine(tag, "receive queue stopped: " + detail);
    return error(Kind::brokenRing, detail);
  }
  if (!chain.value()) return std::optional<std::size_t>{};
  auto& buffers = chain.value()->buffers;
  std::uint64_t room = chain.value()->writableLength();
  if (chain.value()->readableLength() != 0 || room < virtio_vsock::headerSize) {
    // Not a receive buffer: returned unused, and the ring is not to be trusted.
    q.running->pushUsed(chain.value()->head, 0);
    notify(receiveQueue);
    stop(receiveQueue);
    return error(Kind::brokenRing, "receive buffer smaller than a packet header");
  }
  std::size_t placed = static_cast<std::size_t>(
      std::min<std::uint64_t>({payload.size(), room - virtio_vsock::headerSize, virtio_vsock::maximumPayloadSize}));
  header.length = static_cast<std::uint32_t>(placed);
  std::uint8_t encoded[virtio_vsock::headerSize];
  virtio_vsock::writeHeader(header, encoded);

  // Scatter header then payload over the writable buffers.
  std::span<const std::uint8_t> pieces[2] = {std::span<const std::uint8_t>(encoded), payload.first(placed)};
  std::size_t piece = 0, pieceOffset = 0, written = 0;
  for (auto& buffer : buffers) {
    std::size_t bufferOffset = 0;
    while (bufferOffset < buffer.length && piece < 2) {
      std::size_t n = std::min<std::size_t>(buffer.length - bufferOffset, pieces[piece].size() - pieceOffset);
      if (n) std::memcpy(buffer.data + bufferOffset, pieces[piece].data() + pieceOffset, n);
      bufferOffset += n;
      pieceOffset += n;
      written += n;
      if (pieceOffset == pieces[piece].size()) {
        ++piece;
        pieceOffset = 0;
      }
    }
    if (piece == 2) break;
  }
  q.running->pushUsed(chain.value()->head, static_cast<std::uint32_t>(written));
  if (notifyGuest) notify(receiveQueue);
  return std::optional<std::size_t>(placed);
}

}  // namespace halcyte
