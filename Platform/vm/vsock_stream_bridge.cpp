#include "Platform/vm/vsock_stream_bridge.h"

#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "Platform/core/log.h"
#include "Platform/vm/descriptor_util.h"
#include "Platform/vm/hybrid_vsock_protocol.h"

namespace halcyte {

namespace vv = virtio_vsock;
using Op = vv::Operation;

namespace {

constexpr std::string_view vsockStreamBridgeTag = "VsockDevice";
// The guest's "any port"; never a real destination.
constexpr std::uint32_t anyPort = 0xffffffff;
constexpr std::size_t readChunk = vv::maximumPayloadSize;
// Host reads per connection and loop turn (1 MiB).
constexpr std::size_t readsPerTurn = 16;

}  // namespace

struct VsockStreamBridge::Connection {
  enum class State { awaitingLine, connecting, connected };

  std::uint64_t id = 0;
  State state = State::awaitingLine;
  std::uint32_t hostPort = 0;
  std::uint32_t guestPort = 0;
  UniqueFd socket;
  std::string line;  // the CONNECT line as it arrives

  // Guest to host: bytes taken from the guest, not yet written to the socket.
  std::vector<std::uint8_t> toHost;
  std::size_t toHostOffset = 0;
  // Guest data of the current tx batch, still in the guest's buffers.
  std::vector<iovec> held;
  std::size_t heldBytes = 0;
  std::uint32_t receivedCount = 0;    // bytes taken from the guest (wraps)
  std::uint32_t forwardCount = 0;     // of those, written to the host socket (wraps)
  std::uint32_t advertisedForward = 0;  // forwardCount as last told the guest

  // Host to guest: one read chunk waiting for rx buffers. The buffer is kept
  // for the connection's life and never cleared byte by byte.
  std::unique_ptr<std::uint8_t[]> toGuest;
  std::size_t toGuestLength = 0;
  std::size_t toGuestOffset = 0;
  std::uint32_t sentCount = 0;  // bytes placed on rx (wraps)
  std::uint32_t peerBufferAllocation = 0;
  std::uint32_t peerForwardCount = 0;

  bool hostEnded = false;         // the host socket's read side reached its end
  bool shutdownSent = false;      // the guest was told the host sends no more
  bool guestSendEnded = false;    // the guest sends no more
  bool guestReceiveEnded = false;  // the guest takes no more
  bool hostWriteShut = false;
  bool closed = false;

  std::size_t pendingToHost() const { return toHost.size() - toHostOffset; }
  std::size_t pendingToGuest() const { return toGuestLength - toGuestOffset; }
};

VsockStreamBridge::VsockStreamBridge(VhostUserVsockBackend& backend, std::filesystem::path directory,
                                     UniqueFd connectListener, Limits limits)
    : backend_(backend), directory_(std::move(directory)), listener_(std::move(connectListener)), limits_(limits) {
  // Accepted until EAGAIN: the listener must not block.
  descriptor::setNonBlocking(listener_.get());
  backend_.setBatchEndHandler([this] { writeAllHeld(); });
}

VsockStreamBridge::~VsockStreamBridge() { backend_.setBatchEndHandler({}); }

std::size_t VsockStreamBridge::bufferedBytes() const {
  std::size_t total = 0;
  for (const auto& [id, c] : connections_) total += c->toHost.size() + c->toGuestLength;
  return total;
}

vv::Header VsockStreamBridge::headerFor(const Connection& c, Op operation) const {
  vv::Header h;
  h.sourceCid = vv::hostCid;
  h.destinationCid = backend_.guestCid();
  h.sourcePort = c.hostPort;
  h.destinationPort = c.guestPort;
  h.type = vv::streamType;
  h.operation = static_cast<std::uint16_t>(operation);
  h.bufferAllocation = limits_.bufferSize;
  h.forwardCount = c.forwardCount;
  return h;
}

void VsockStreamBridge::queue(vv::Header header) {
  if (controlQueue_.size() >= limits_.maximumQueuedPackets) {
    // The guest floods us and offers no buffers: what it would have been told is lost.
    if (statistics_.packetsDiscarded++ == 0) logLine(vsockStreamBridgeTag, "control packets discarded: the guest takes none");
    return;
  }
  controlQueue_.push_back(header);
}

void VsockStreamBridge::queueControl(const Connection& c, Op operation, std::uint32_t flags) {
  auto h = headerFor(c, operation);
  h.flags = flags;
  queue(h);
}

void VsockStreamBridge::queueReset(std::uint32_t hostPort, std::uint32_t guestPort) {
  Connection none;
  none.hostPort = hostPort;
  none.guestPort = guestPort;
  queueControl(none, Op::reset);
}

std::uint32_t VsockStreamBridge::peerCredit(const Connection& c) const {
  std::uint32_t inFlight = c.sentCount - c.peerForwardCount;
  return inFlight >= c.peerBufferAllocation ? 0 : c.peerBufferAllocation - inFlight;
}

std::uint32_t VsockStreamBridge::allocateHostPort() {
  for (;;) {
    std::uint32_t port = nextHostPort_++;
    if (nextHostPort_ == anyPort) nextHostPort_ = 49152;
    bool used = false;
    for (const auto& [ports, c] : byPorts_) used = used || ports.first == port;
    if (!used) return port;
  }
}

// ---- host side ----

void VsockStreamBridge::addPollDescriptors(std::vector<pollfd>& fds) {
  pollOrder_.clear();
  fds.push_back({listener_.get(), POLLIN, 0});
  for (const auto& [id, c] : connections_) {
    short events = 0;
    if (c->state == Connection::State::awaitingLine) events |= POLLIN;
    if (c->state == Connection::State::connected && !c->hostEnded && !c->guestReceiveEnded &&
        c->pendingToGuest() == 0 && peerCredit(*c) > 0)
      events |= POLLIN;
    if (c->pendingToHost() > 0) events |= POLLOUT;
    // Not polled when idle: a hung-up socket would otherwise wake the loop for ever.
    if (!events) continue;
    fds.push_back({c->socket.get(), events, 0});
    pollOrder_.push_back(id);
  }
}

void VsockStreamBridge::handleEvents(std::span<const pollfd> fds) {
  if (fds.empty()) return;
  for (std::size_t i = 1; i < fds.size() && i - 1 < pollOrder_.size(); ++i) {
    if (!fds[i].revents) continue;
    auto found = connections_.find(pollOrder_[i - 1]);
    if (found == connections_.end() || found->second->closed) continue;
    auto& c = *found->second;
    if (fds[i].revents & (POLLOUT | POLLERR | POLLHUP)) {
      if (c.pendingToHost() > 0) writeToHost(c);
    }
    if (c.closed) continue;
    if (fds[i].revents & (POLLIN | POLLERR | POLLHUP) && (fds[i].events & POLLIN)) {
      if (c.state == Connection::State::awaitingLine)
        readConnectLine(c);
      else
        readFromHost(c);
    }
  }
  if (fds[0].revents & POLLIN) acceptHostConnections();
  reapClosed();
}

void VsockStreamBridge::acceptHostConnections() {
  for (;;) {
    UniqueFd accepted(::accept4(listener_.get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!accepted) return;
    if (connections_.size() >= limits_.maximumConnections) {
      ++statistics_.connectionsRefused;
      logLine(vsockStreamBridgeTag, "host connection refused: too many connections");
      continue;
    }
    auto c = std::make_unique<Connection>();
    c->id = nextId_++;
    c->socket = std::move(accepted);
    connections_.emplace(c->id, std::move(c));
  }
}

void VsockStreamBridge::readConnectLine(Connection& c) {
  // Byte by byte up to the newline: whatever follows it is the stream's, and
  // the host sends nothing more before "OK".
  for (;;) {
    char byte;
    ssize_t n = ::read(c.socket.get(), &byte, 1);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return;
    if (n <= 0) return close(c);
    c.line.push_back(byte);
    if (byte == '\n') break;
    if (c.line.size() >= hybrid_vsock::maximumLineLength) {
      ++statistics_.connectionsRefused;
      logLine(vsockStreamBridgeTag, "host connection refused: no CONNECT line");
      return close(c);
    }
  }
  auto port = hybrid_vsock::parseConnectLine(c.line);
  if (!port || *port == anyPort) {
    ++statistics_.connectionsRefused;
    logLine(vsockStreamBridgeTag, "host connection refused: malformed CONNECT line");
    return close(c);
  }
  c.line.clear();
  c.guestPort = *port;
  c.hostPort = allocateHostPort();
  c.state = Connection::State::connecting;
  byPorts_[{c.hostPort, c.guestPort}] = &c;
  queueControl(c, Op::request);
}

void VsockStreamBridge::readFromHost(Connection& c) {
  // Chunk after chunk while the guest has credit and rx buffers, the guest
  // signalled once for them all; a bounded number a turn, so that one busy
  // connection does not hold the others. With nothing queued before it, a
  // chunk is read straight into the guest's buffer; otherwise, or with no
  // buffer free, it waits here for the next flush.
  bool placedAny = false;
  for (std::size_t chunk = 0; chunk < readsPerTurn; ++chunk) {
    std::size_t want = std::min<std::size_t>(readChunk, peerCredit(c));
    if (want == 0) break;
    ssize_t n = -1;
    int failure = 0;
    bool direct = false;
    if (controlQueue_.empty() && !receiveError_) {
      auto filled = backend_.fillToGuest(
          headerFor(c, Op::readWrite), want,
          [&](std::span<const iovec> pieces) {
            ssize_t read = ::readv(c.socket.get(), pieces.data(), static_cast<int>(pieces.size()));
            failure = errno;
            return read;
          },
          false);
      if (!filled) {
        receiveError_ = filled.error();
        break;
      }
      direct = filled.value().has_value();
      if (direct) n = *filled.value();
    }
    if (!direct) {
      if (!c.toGuest) c.toGuest = std::make_unique_for_overwrite<std::uint8_t[]>(readChunk);
      c.toGuestLength = 0;
      c.toGuestOffset = 0;
      n = ::read(c.socket.get(), c.toGuest.get(), want);
      failure = errno;
    }
    if (n < 0) {
      if (failure == EAGAIN || failure == EINTR) break;
      reset(c);
      break;
    }
    if (n == 0) {
      c.hostEnded = true;
      maybeFinish(c);
      break;
    }
    if (direct) {
      placedAny = true;
      c.advertisedForward = c.forwardCount;
      c.sentCount += static_cast<std::uint32_t>(n);
      continue;
    }
    c.toGuestLength = static_cast<std::size_t>(n);
    // Packets queued earlier (a RESPONSE before the data) go first: the next
    // flush places this chunk after them.
    if (!controlQueue_.empty() || receiveError_) break;
    if (auto placed = placeData(c, placedAny); !placed) {
      receiveError_ = placed.error();
      break;
    }
    if (c.pendingToGuest() > 0 || c.closed) break;
  }
  if (placedAny) backend_.notifyReceive();
}

void VsockStreamBridge::writeToHost(Connection& c) {
  while (c.pendingToHost() > 0) {
    ssize_t n = ::send(c.socket.get(), c.toHost.data() + c.toHostOffset, c.pendingToHost(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      // The host side is gone: the guest learns it with RST.
      return reset(c);
    }
    c.toHostOffset += static_cast<std::size_t>(n);
    c.forwardCount += static_cast<std::uint32_t>(n);
  }
  if (c.pendingToHost() == 0) {
    c.toHost.clear();
    c.toHostOffset = 0;
  }
  afterHostWrite(c);
}

void VsockStreamBridge::writeHeld(Connection& c) {
  if (c.heldBytes == 0) return;
  // Written straight from the guest's buffers; only what the socket does not
  // take now is copied and kept.
  std::size_t first = 0;
  while (first < c.held.size()) {
    msghdr message{};
    message.msg_iov = c.held.data() + first;
    message.msg_iovlen = std::min<std::size_t>(c.held.size() - first, IOV_MAX);
    ssize_t n = ::sendmsg(c.socket.get(), &message, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) break;
      // The host side is gone: the guest learns it with RST.
      return reset(c);
    }
    c.forwardCount += static_cast<std::uint32_t>(n);
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      auto& piece = c.held[first];
      std::size_t taken = std::min(left, piece.iov_len);
      piece.iov_base = static_cast<std::uint8_t*>(piece.iov_base) + taken;
      piece.iov_len -= taken;
      left -= taken;
      if (piece.iov_len == 0) ++first;
    }
  }
  if (first < c.held.size() && c.pendingToHost() == 0) {
    c.toHost.clear();
    c.toHostOffset = 0;
  }
  for (std::size_t i = first; i < c.held.size(); ++i) {
    auto* at = static_cast<const std::uint8_t*>(c.held[i].iov_base);
    c.toHost.insert(c.toHost.end(), at, at + c.held[i].iov_len);
  }
  c.held.clear();
  c.heldBytes = 0;
  afterHostWrite(c);
}

void VsockStreamBridge::writeAllHeld() {
  for (auto id : holding_) {
    auto found = connections_.find(id);
    if (found != connections_.end() && !found->second->closed) writeHeld(*found->second);
  }
  holding_.clear();
  reapClosed();
}

void VsockStreamBridge::afterHostWrite(Connection& c) {
  // Tell the guest of freed room before it runs dry: at half the buffer, or
  // once it has less than a quarter of it left, so that a guest waiting for
  // credit always hears of any room freed.
  std::uint32_t unannounced = c.forwardCount - c.advertisedForward;
  std::uint32_t guestCredit = limits_.bufferSize - std::min(c.receivedCount - c.advertisedForward, limits_.bufferSize);
  if (unannounced > 0 && (unannounced >= limits_.bufferSize / 2 || guestCredit < limits_.bufferSize / 4)) {
    c.advertisedForward = c.forwardCount;
    queueControl(c, Op::creditUpdate);
  }
  maybeFinish(c);
}

// Ends what the two sides have finished: a half-close either way once the
// data before it has moved, and the connection once the guest closed both
// ways (answered with RST, which completes the guest's close).
void VsockStreamBridge::maybeFinish(Connection& c) {
  if (c.closed || c.state != Connection::State::connected) return;
  if (c.hostEnded && !c.shutdownSent && c.pendingToGuest() == 0) {
    c.shutdownSent = true;
    queueControl(c, Op::shutdown, vv::shutdownSend);
  }
  if (c.guestSendEnded && c.pendingToHost() == 0 && !c.hostWriteShut) {
    c.hostWriteShut = true;
    ::shutdown(c.socket.get(), SHUT_WR);
  }
  if (c.guestSendEnded && c.guestReceiveEnded && c.pendingToHost() == 0) return reset(c);
  if (c.guestSendEnded && c.shutdownSent && c.pendingToHost() == 0) return reset(c);
}

void VsockStreamBridge::reset(Connection& c) {
  if (c.state != Connection::State::awaitingLine) queueControl(c, Op::reset);
  close(c);
}

void VsockStreamBridge::close(Connection& c) {
  if (c.closed) return;
  c.closed = true;
  c.held.clear();
  c.heldBytes = 0;
  c.socket.reset();
  if (c.state != Connection::State::awaitingLine) byPorts_.erase({c.hostPort, c.guestPort});
}

void VsockStreamBridge::reapClosed() {
  std::erase_if(connections_, [](const auto& entry) { return entry.second->closed; });
}

void VsockStreamBridge::closeAll() {
  for (auto& [id, c] : connections_) close(*c);
  connections_.clear();
  byPorts_.clear();
  controlQueue_.clear();
  holding_.clear();
}

// ---- guest side ----

void VsockStreamBridge::handlePacket(const vv::Header& h, std::span<const std::uint8_t> payload) {
  auto op = static_cast<Op>(h.operation);
  auto found = byPorts_.find({h.destinationPort, h.sourcePort});
  // Anything but more data for a connection comes after the data it holds.
  if (found != byPorts_.end() && found->second->heldBytes > 0 && op != Op::readWrite) {
    auto& holder = *found->second;
    writeHeld(holder);
    // A host side gone meanwhile has been reset: the packet has no connection left.
    if (holder.closed) return reapClosed();
  }
  if (op == Op::request) {
    if (found != byPorts_.end()) {
      ++statistics_.protocolErrors;
      reset(*found->second);
      reapClosed();
      return;
    }
    return guestRequest(h);
  }
  if (found == byPorts_.end()) {
    if (op != Op::reset) {
      ++statistics_.protocolErrors;
      queueReset(h.destinationPort, h.sourcePort);
    }
    return;
  }
  auto& c = *found->second;
  c.peerBufferAllocation = h.bufferAllocation;
  c.peerForwardCount = h.forwardCount;
  switch (op) {
    case Op::response:
      if (c.state != Connection::State::connecting) {
        ++statistics_.protocolErrors;
        reset(c);
        break;
      }
      c.state = Connection::State::connected;
      ++statistics_.connectionsOpened;
      {
        auto ok = hybrid_vsock::okLine(c.guestPort);
        // A fresh socket's buffer always holds the short line.
        if (::send(c.socket.get(), ok.data(), ok.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(ok.size())) reset(c);
      }
      break;
    case Op::reset:
      // The guest refused or ended the connection.
      if (c.state == Connection::State::connecting) ++statistics_.connectionsRefused;
      close(c);
      break;
    case Op::shutdown:
      if (c.state != Connection::State::connected) {
        ++statistics_.protocolErrors;
        reset(c);
        break;
      }
      if (h.flags & vv::shutdownSend) c.guestSendEnded = true;
      if (h.flags & vv::shutdownReceive) {
        c.guestReceiveEnded = true;
        c.toGuestLength = 0;
        c.toGuestOffset = 0;
      }
      maybeFinish(c);
      break;
    case Op::readWrite: {
      if (c.state != Connection::State::connected || c.guestSendEnded) {
        ++statistics_.protocolErrors;
        writeHeld(c);
        if (!c.closed) reset(c);
        break;
      }
      // Measured against the credit the guest was told of, not the room we
      // happen to have: more is a violation, and memory stays bounded.
      std::uint32_t used = c.receivedCount - c.advertisedForward;
      if (payload.size() > limits_.bufferSize - std::min(used, limits_.bufferSize)) {
        ++statistics_.creditViolations;
        logLine(vsockStreamBridgeTag, "connection reset: the guest sent past its credit");
        writeHeld(c);
        if (!c.closed) reset(c);
        break;
      }
      c.receivedCount += static_cast<std::uint32_t>(payload.size());
      statistics_.largestBuffer =
          std::max(statistics_.largestBuffer, c.pendingToHost() + c.heldBytes + payload.size());
      if (c.pendingToHost() == 0 && !payload.empty()) {
        // Held in the guest's buffer, written at the end of the batch.
        if (c.heldBytes == 0) holding_.push_back(c.id);
        c.held.push_back({const_cast<std::uint8_t*>(payload.data()), payload.size()});
        c.heldBytes += payload.size();
        break;
      }
      if (c.pendingToHost() > 0) {
        if (c.toHostOffset > 0) {
          c.toHost.erase(c.toHost.begin(), c.toHost.begin() + static_cast<std::ptrdiff_t>(c.toHostOffset));
          c.toHostOffset = 0;
        }
        c.toHost.insert(c.toHost.end(), payload.begin(), payload.end());
        writeToHost(c);
        break;
      }
      // An empty packet with nothing held before it.
      if (c.heldBytes == 0) afterHostWrite(c);
      break;
    }
    case Op::creditUpdate:
      break;  // the new credit is taken above
    case Op::creditRequest:
      c.advertisedForward = c.forwardCount;
      queueControl(c, Op::creditUpdate);
      break;
    case Op::request:
      break;
  }
  reapClosed();
}

void VsockStreamBridge::guestRequest(const vv::Header& h) {
  Connection probe;
  probe.hostPort = h.destinationPort;
  probe.guestPort = h.sourcePort;
  if (connections_.size() >= limits_.maximumConnections) {
    ++statistics_.connectionsRefused;
    if (statistics_.connectionsRefused % 1000 == 1) logLine(vsockStreamBridgeTag, "guest connection refused: too many connections");
    return queueReset(h.destinationPort, h.sourcePort);
  }
  UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  auto path = directory_ / hybrid_vsock::listenerSocketName(h.destinationPort);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  bool connected = socket && path.native().size() < sizeof address.sun_path;
  if (connected) {
    std::memcpy(address.sun_path, path.c_str(), path.native().size() + 1);
    // A Unix connect completes or fails at once; a full backlog (EAGAIN) is a refusal too.
    connected = ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  }
  if (!connected) {
    ++statistics_.connectionsRefused;
    return queueReset(h.destinationPort, h.sourcePort);
  }
  auto c = std::make_unique<Connection>();
  c->id = nextId_++;
  c->state = Connection::State::connected;
  c->hostPort = h.destinationPort;
  c->guestPort = h.sourcePort;
  c->socket = std::move(socket);
  c->peerBufferAllocation = h.bufferAllocation;
  c->peerForwardCount = h.forwardCount;
  ++statistics_.connectionsOpened;
  queueControl(*c, Op::response);
  byPorts_[{c->hostPort, c->guestPort}] = c.get();
  connections_.emplace(c->id, std::move(c));
}

Result<void, VsockBackendError> VsockStreamBridge::flush() {
  if (receiveError_) return fail(*receiveError_);
  // The guest is signalled once for the whole batch.
  bool placedAny = false;
  auto result = flushQueued(placedAny);
  if (placedAny) backend_.notifyReceive();
  return result;
}

Result<void, VsockBackendError> VsockStreamBridge::flushControl(bool& placedAny) {
  while (!controlQueue_.empty()) {
    auto sent = backend_.sendToGuest(controlQueue_.front(), {}, false);
    if (!sent) return fail(sent.error());
    if (!sent.value()) return {};
    placedAny = true;
    controlQueue_.pop_front();
  }
  return {};
}

Result<void, VsockBackendError> VsockStreamBridge::placeData(Connection& c, bool& placedAny) {
  while (!c.closed && c.pendingToGuest() > 0) {
    auto h = headerFor(c, Op::readWrite);
    c.advertisedForward = c.forwardCount;
    auto sent = backend_.sendToGuest(h, {c.toGuest.get() + c.toGuestOffset, c.pendingToGuest()}, false);
    if (!sent) return fail(sent.error());
    if (!sent.value()) return {};
    placedAny = true;
    c.toGuestOffset += *sent.value();
    c.sentCount += static_cast<std::uint32_t>(*sent.value());
    if (c.pendingToGuest() == 0) {
      c.toGuestLength = 0;
      c.toGuestOffset = 0;
      maybeFinish(c);
    }
  }
  return {};
}

Result<void, VsockBackendError> VsockStreamBridge::flushQueued(bool& placedAny) {
  if (auto control = flushControl(placedAny); !control || !controlQueue_.empty()) return control;
  for (auto& [id, c] : connections_) {
    if (auto placed = placeData(*c, placedAny); !placed) return placed;
    if (!c->closed && c->pendingToGuest() > 0) return {};  // rx is full
  }
  reapClosed();
  // Finishing may have queued SHUTDOWNs or RSTs.
  return flushControl(placedAny);
}

}  // namespace halcyte
