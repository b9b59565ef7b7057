/*
 * Answers the front end's control messages and turns the settings they carry into running rings.
 * handleMessage checks a message's descriptors and passes it to dispatch, which replies, changes
 * the state of one queue or hands unknown requests to the device's hook. startIfReady builds a
 * ring, but only a kick descriptor, an enable, or new addresses for a running ring lead to it, so
 * size, addresses and memory table must be in place before the last of these. stopQueue saves the
 * ring's position in the queue's nextAvailable, from which the next start resumes. The hooks tell
 * the device about these changes.
 */
#include "Platform/vm/vhost_user_device.h"

#include <unistd.h>

#include <algorithm>

#include "Platform/core/log.h"

namespace halcyte {

namespace {

using vhost_user::Request;
using Kind = VhostUserDeviceError::Kind;

Failure<VhostUserDeviceError> error(Kind kind, std::string detail) {
  return fail(VhostUserDeviceError{kind, std::move(detail)});
}

Failure<VhostUserDeviceError> badMessage(std::uint32_t request, std::string_view what) {
  return error(Kind::badMessage, "request " + std::to_string(request) + ": " + std::string(what));
}

}  // namespace

// The count is read from the member description_ because the parameter has been moved from by
// then; description_ must stay declared before queues_ for this to work.
VhostUserDevice::VhostUserDevice(Description description, Hooks hooks)
    : description_(std::move(description)), hooks_(std::move(hooks)), queues_(description_.queueCount) {}

// SET_LOG_FD is listed although dispatch has no case for it: it then reaches the device hook or is
// refused as unsupported, instead of ending the connection over an unexpected descriptor.
bool VhostUserDevice::carriesFds(std::uint32_t request) const {
  switch (static_cast<Request>(request)) {
    case Request::setMemTable:
    case Request::setVringKick:
    case Request::setVringCall:
    case Request::setVringErr:
    case Request::setLogFd: return true;
    default: break;
  }
  return std::find(hooks_.deviceRequestsWithFds.begin(), hooks_.deviceRequestsWithFds.end(), request) !=
         hooks_.deviceRequestsWithFds.end();
}

// Turns the outcome of dispatch into an ack where one is due. Of the errors, only unsupported is
// swallowed here; the others go back to the caller after the ack has been sent.
Result<void, VhostUserDeviceError> VhostUserDevice::handleMessage(int fd, vhost_user::Message message) {
  if (!message.fds.empty() && !carriesFds(message.request))
    return badMessage(message.request, "unexpected descriptors");
  bool replied = false;
  auto result = dispatch(fd, message, replied);
  // Read after dispatch, so the SET_PROTOCOL_FEATURES message that switches acks on can already be
  // acked itself. A request that sent its own reply gets no ack on top, since the front end
  // expects a single answer.
  bool ack = (protocolFeatures_ & vhost_user::replyAckProtocolFeature) && message.needsReply();
  if (ack && !replied) {
    auto status = vhost_user::encodeU64(result.ok() ? 0 : 1);
    if (!vhost_user::sendReply(fd, message.request, status)) return error(Kind::connection, "reply failed");
  }
  if (!result && result.error().kind == Kind::unsupported) {
    // Refused, not fatal: the front end learns it from the ack or the missing feature.
    ++requestsRefused_;
    logLine(description_.logTag, "refused: " + result.error().detail);
    return {};
  }
  return result;
}

Result<void, VhostUserDeviceError> VhostUserDevice::dispatch(int fd, vhost_user::Message& m, bool& replied) {
  auto reply = [&](std::span<const std::uint8_t> payload) -> Result<void, VhostUserDeviceError> {
    // Set before sending, so a failed reply is not followed by an attempt to send an ack on the
    // same socket.
    replied = true;
    if (!vhost_user::sendReply(fd, m.request, payload)) return error(Kind::connection, "reply failed");
    return {};
  };
  auto queueIndex = [&](std::uint32_t index) -> std::optional<std::size_t> {
    if (index >= queues_.size()) return std::nullopt;
    return index;
  };

  switch (static_cast<Request>(m.request)) {
    case Request::getFeatures:
      if (!m.payload.empty() && m.payload.size() != 8) return badMessage(m.request, "payload size");
      return reply(vhost_user::encodeU64(description_.features));
    case Request::setFeatures: {
      auto features = vhost_user::decodeU64(m.payload);
      if (!features) return badMessage(m.request, "payload size");
      // A bit outside the offered set is fatal to the connection, whereas a missing version 1 bit
      // below is merely refused and leaves features_ as it was.
      if (*features & ~description_.features) return badMessage(m.request, "features not offered");
      if (!(*features & vhost_user::version1Feature)) return error(Kind::unsupported, "legacy virtio");
      features_ = *features;
      return {};
    }
    case Request::getProtocolFeatures:
      if (!m.payload.empty() && m.payload.size() != 8) return badMessage(m.request, "payload size");
      return reply(vhost_user::encodeU64(description_.protocolFeatures));
    case Request::setProtocolFeatures: {
      auto features = vhost_user::decodeU64(m.payload);
      if (!features) return badMessage(m.request, "payload size");
      if (*features & ~description_.protocolFeatures) return badMessage(m.request, "protocol features not offered");
      protocolFeatures_ = *features;
      return {};
    }
    case Request::setOwner:
      owned_ = true;
      return {};
    case Request::resetOwner:
      // Layout, size, kick descriptor and enabled flag survive this, so a later enable or kick
      // message can start the ring again where it stopped.
      for (std::size_t i = 0; i < queues_.size(); ++i) stopQueue(i);
      owned_ = false;
      return {};
    case Request::setMemTable:
      return setMemoryTable(m);
    case Request::setVringNum: {
      auto state = vhost_user::decodeVringState(m.payload);
      if (!state) return badMessage(m.request, "payload size");
      auto index = queueIndex(state->index);
      if (!index) return badMessage(m.request, "queue index");
      // A power of two shares no bit with the number below it: 256 & 255 is 0 and passes, 384 &
      // 383 is 256 and is refused. Zero needs its own test because it would pass this one. The
      // upper limit also makes the cast to 16 bits lossless.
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
      // A ring is built for one layout, so it has to be stopped and rebuilt. stopQueue keeps its
      // position, and startIfReady would do nothing while the old ring was still there. The device
      // sees a stop followed by a start.
      if (q.running) {
        stopQueue(*index);
        return startIfReady(*index);
      }
      return {};
    }
    case Request::setVringBase: {
      auto state = vhost_user::decodeVringState(m.payload);
      if (!state) return badMessage(m.request, "payload size");
      auto index = queueIndex(state->index);
      if (!index) return badMessage(m.request, "queue index");
      // The base is a free-running 16-bit index, not a slot, so it may exceed the ring size: 300
      // is valid for a ring of 256 entries.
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
      // Must come before the reply: stopQueue copies the live position into q.nextAvailable, which
      // otherwise still holds the position the ring started from. A ring that is not running
      // reports its stored value.
      stopQueue(*index);
      auto& q = queues_[*index];
      // With the kick descriptor gone, a later enable alone cannot restart the ring; it takes a
      // new SET_VRING_KICK.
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
        stopQueue(*index);
        return {};
      }
      return startIfReady(*index);
    }
    case Request::getConfig: {
      auto request = vhost_user::decodeConfigRequest(m.payload);
      if (!request) return badMessage(m.request, "payload size");
      std::vector<std::uint8_t> config = hooks_.configuration ? hooks_.configuration() : std::vector<std::uint8_t>{};
      // The offset is tested first so that the subtraction cannot wrap. With 16 bytes of
      // configuration, offset 12 and size 4 pass, while offset 12 and size 8 fail because only 4
      // bytes remain.
      if (request->offset > config.size() || request->size > config.size() - request->offset) {
        // An empty reply tells the front end the read failed.
        return reply(vhost_user::encodeConfig(*request, {}));
      }
      return reply(vhost_user::encodeConfig(*request, std::span(config).subspan(request->offset, request->size)));
    }
    case Request::setConfig: {
      if (!hooks_.setConfiguration) return error(Kind::unsupported, "request " + std::to_string(m.request));
      auto request = vhost_user::decodeConfigRequest(m.payload);
      if (!request) return badMessage(m.request, "payload size");
      hooks_.setConfiguration(request->offset, std::span(m.payload).subspan(12, request->size));
      return {};
    }
    default:
      if (hooks_.deviceRequest) {
        // An empty optional means the device does not know the request either; a contained result,
        // success or error, is passed on unchanged.
        if (auto handled = hooks_.deviceRequest(m)) return std::move(*handled);
      }
      return error(Kind::unsupported, "request " + std::to_string(m.request));
  }
}

// Swaps guest memory under the rings. The new table is mapped first, so a table that fails to map
// leaves the old memory and the running rings untouched.
Result<void, VhostUserDeviceError> VhostUserDevice::setMemoryTable(const vhost_user::Message& m) {
  auto regions = vhost_user::decodeMemoryTable(m.payload);
  if (!regions) return badMessage(m.request, "memory table size");
  if (regions->size() != m.fds.size()) return badMessage(m.request, "one descriptor per region expected");
  auto memory = GuestMemory::map(*regions, m.fds);
  if (!memory) return error(Kind::memory, std::string(describe(memory.error())));
  // Running rings point into the old mapping: they move to the new one
  // where they left off.
  std::vector<bool> wasRunning(queues_.size());
  for (std::size_t i = 0; i < queues_.size(); ++i) {
    auto& q = queues_[i];
    wasRunning[i] = q.running.has_value();
    // Dropped directly rather than through stopQueue, so a ring that moves successfully causes
    // neither queueStopped nor queueStarted.
    if (q.running) {
      q.nextAvailable = q.running->nextAvailable();
      q.running.reset();
    }
  }
  memory_ = std::move(*memory);
  // No ring is running during this hook, so queue() returns null for each index until the loop
  // below has rebuilt them.
  if (hooks_.memoryChanged) hooks_.memoryChanged(memory_);
  for (std::size_t i = 0; i < queues_.size(); ++i) {
    if (!wasRunning[i]) continue;
    auto& q = queues_[i];
    auto queue = SplitVirtqueue::create(memory_, q.size, q.layout, q.nextAvailable, eventIndex());
    if (!queue) {
      // The device still believes this ring is running, as it was not told when the ring was
      // dropped above.
      if (hooks_.queueStopped) hooks_.queueStopped(i);
      return error(Kind::brokenRing, std::string(describe(queue.error())));
    }
    q.running = std::move(*queue);
  }
  return {};
}

// The payload holds the queue index in its low bits plus a flag saying that no descriptor comes
// along. Other bits are refused, and the number of descriptors must agree with the flag: none with
// it, exactly one without.
Result<void, VhostUserDeviceError> VhostUserDevice::setVringFd(vhost_user::Message& m) {
  auto value = vhost_user::decodeU64(m.payload);
  if (!value) return badMessage(m.request, "payload size");
  if (*value & ~(vhost_user::vringIndexMask | vhost_user::vringNoFdFlag)) return badMessage(m.request, "flags");
  std::size_t index = *value & vhost_user::vringIndexMask;
  if (index >= queues_.size()) return badMessage(m.request, "queue index");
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
    // With the no-descriptor flag this stores an empty descriptor, after which notify() does
    // nothing for the queue.
    case Request::setVringCall: q.call = std::move(fd); return {};
    default: q.error = std::move(fd); return {};
  }
}

// A part still missing is not an error: the call succeeds without starting, and a later kick or
// enable tries again. A ring already running is left alone.
Result<void, VhostUserDeviceError> VhostUserDevice::startIfReady(std::size_t index) {
  auto& q = queues_[index];
  if (q.running || !q.enabled || !q.kick || !q.hasLayout || q.size == 0 || memory_.empty()) return {};
  auto queue = SplitVirtqueue::create(memory_, q.size, q.layout, q.nextAvailable, eventIndex());
  if (!queue) return error(Kind::brokenRing, std::string(describe(queue.error())));
  q.running = std::move(*queue);
  // Called once q.running is set, so the hook can already use queue(index).
  if (hooks_.queueStarted) hooks_.queueStarted(index);
  return {};
}

// Harmless to repeat: a ring that is not running returns early, so the hook fires once per stop.
// The ring is gone by the time the hook runs, and queueRunning() is then false.
void VhostUserDevice::stopQueue(std::size_t index) {
  if (index >= queues_.size()) return;
  auto& q = queues_[index];
  if (!q.running) return;
  q.nextAvailable = q.running->nextAvailable();
  q.running.reset();
  if (hooks_.queueStopped) hooks_.queueStopped(index);
}

// Without a call descriptor it returns before needsNotification(), whose answer counts as a signal
// and would be used up with nothing sent.
void VhostUserDevice::notify(std::size_t index) {
  if (index >= queues_.size() || !queues_[index].call) return;
  // The guest may have asked for no signal yet (event index, or its flag).
  if (auto& running = queues_[index].running; running && !running->needsNotification()) return;
  // An eventfd takes an 8-byte integer and adds it to its counter, hence the 64-bit one.
  std::uint64_t one = 1;
  [[maybe_unused]] auto written = ::write(queues_[index].call.get(), &one, sizeof one);
}

}  // namespace halcyte
