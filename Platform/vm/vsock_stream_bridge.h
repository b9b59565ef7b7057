#pragma once

// The stream side of the user-space vsock device: virtio-vsock connections
// with the guest on one side, hybrid vsock Unix sockets (see
// hybrid_vsock_protocol.h) in the VM's private directory on the other. The
// device plays the guest's part of that protocol:
//
//   <dir>/vsock          a host "CONNECT <port>\n" becomes a REQUEST to the
//                        guest, answered "OK <port>\n" once the guest accepts
//                        and closed when it refuses
//   <dir>/vsock_<port>   a guest REQUEST to the host connects here; no
//                        listener means RST
//
// Credit flows both ways: the guest may have at most `bufferSize` bytes
// buffered here per connection (more is a violation, answered with RST), and
// the host side is read only while the guest's advertised credit allows.
// Packets that find no buffer on rx wait in bounded queues.
//
// Not thread-safe: the device's one loop drives it (vsock_device_service.h).

#include <poll.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"
#include "Platform/vm/vhost_user_vsock_backend.h"

namespace halcyte {

class VsockStreamBridge {
 public:
  struct Limits {
    std::uint32_t bufferSize = 256 * 1024;  // credit we advertise per connection
    std::size_t maximumConnections = 256;   // established, pending and half-open together
    std::size_t maximumQueuedPackets = 4096;  // control packets waiting for rx buffers
  };

  struct Statistics {
    std::uint64_t connectionsOpened = 0;
    std::uint64_t connectionsRefused = 0;  // no listener, over the cap, bad CONNECT line
    std::uint64_t creditViolations = 0;    // the guest sent past the credit we gave
    std::uint64_t protocolErrors = 0;      // packets for no connection or out of order
    std::uint64_t packetsDiscarded = 0;    // control packets over the queue bound
    std::size_t largestBuffer = 0;         // most guest bytes one connection held
  };

  // `connectListener` listens on `<directory>/vsock`.
  VsockStreamBridge(VhostUserVsockBackend& backend, std::filesystem::path directory, UniqueFd connectListener,
                    Limits limits);
  VsockStreamBridge(VhostUserVsockBackend& backend, std::filesystem::path directory, UniqueFd connectListener)
      : VsockStreamBridge(backend, std::move(directory), std::move(connectListener), Limits{}) {}
  ~VsockStreamBridge();
  VsockStreamBridge(const VsockStreamBridge&) = delete;
  VsockStreamBridge& operator=(const VsockStreamBridge&) = delete;

  // A valid packet from the guest (the backend's packet handler). Stream data
  // for the host is held in the guest's buffers until the end of the tx
  // batch (the bridge is the backend's batch-end handler), then written with
  // one sendmsg(2) per connection.
  void handlePacket(const virtio_vsock::Header& header, std::span<const std::uint8_t> payload);

  // Appends the host-side descriptors to poll; `handleEvents` takes the same
  // entries back after poll().
  void addPollDescriptors(std::vector<pollfd>& fds);
  void handleEvents(std::span<const pollfd> fds);

  // Moves waiting packets onto rx as far as the guest's buffers allow. An
  // error is a broken rx ring.
  Result<void, VsockBackendError> flush();

  // The guest's driver went away (its rings stopped): every connection closes.
  void closeAll();

  std::size_t connectionCount() const { return connections_.size(); }
  // Bytes held for all connections, either way.
  std::size_t bufferedBytes() const;
  const Statistics& statistics() const { return statistics_; }

 private:
  struct Connection;
  using Ports = std::pair<std::uint32_t, std::uint32_t>;  // host port, guest port

  void acceptHostConnections();
  void readConnectLine(Connection& c);
  void guestRequest(const virtio_vsock::Header& header);
  void readFromHost(Connection& c);
  void writeToHost(Connection& c);
  void writeHeld(Connection& c);
  void writeAllHeld();
  void afterHostWrite(Connection& c);
  void maybeFinish(Connection& c);
  void reset(Connection& c);
  void close(Connection& c);
  void queueControl(const Connection& c, virtio_vsock::Operation operation, std::uint32_t flags = 0);
  void queueReset(std::uint32_t hostPort, std::uint32_t guestPort);
  void queue(virtio_vsock::Header header);
  virtio_vsock::Header headerFor(const Connection& c, virtio_vsock::Operation operation) const;
  std::uint32_t allocateHostPort();
  std::uint32_t peerCredit(const Connection& c) const;
  void reapClosed();
  Result<void, VsockBackendError> flushQueued(bool& placedAny);
  Result<void, VsockBackendError> placeData(Connection& c, bool& placedAny);
  Result<void, VsockBackendError> flushControl(bool& placedAny);

  VhostUserVsockBackend& backend_;
  std::filesystem::path directory_;
  UniqueFd listener_;
  Limits limits_;
  std::map<std::uint64_t, std::unique_ptr<Connection>> connections_;  // by id
  std::map<Ports, Connection*> byPorts_;
  std::deque<virtio_vsock::Header> controlQueue_;
  std::vector<std::uint64_t> pollOrder_;  // connection ids of the descriptors added after the listener
  std::vector<std::uint64_t> holding_;    // ids of the connections holding guest data this batch
  std::uint64_t nextId_ = 1;
  std::uint32_t nextHostPort_ = 49152;
  std::optional<VsockBackendError> receiveError_;  // a broken rx ring met while reading, for flush()
  Statistics statistics_;
};

}  // namespace halcyte
