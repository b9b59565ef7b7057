#pragma once

// A packet interface on a local datagram socket: one Ethernet frame per
// datagram. The ends of a VM's network link are such sockets: QEMU's
// `-netdev dgram` speaks this shape on the VM's end, and the switch keeps the
// other end.
//
// Sends use MSG_DONTWAIT: a receiver whose queue is full (its buffer, or
// net.unix.max_dgram_qlen datagrams) loses that frame instead of stalling the
// sender. Receives use MSG_TRUNC, so a datagram longer than the buffer is
// reported as `truncated` and never passed on cut short. The batch calls are
// recvmmsg and sendmmsg, up to kMaxFrameBatch datagrams per call.

#include <cstddef>

#include "Platform/core/result.h"
#include "Platform/core/unique_fd.h"
#include "Platform/net/packet_interface.h"
#include "Platform/net/read_waiter.h"

namespace halcyte {

// Socket buffers asked for on both ends: room for bursts between a VM and the
// switch. The kernel caps them at net.core.{w,r}mem_max unless the process may
// force larger ones (CAP_NET_ADMIN).
inline constexpr int kPacketSocketBufferBytes = 1 << 20;

struct DatagramSocketPair {
  UniqueFd first;
  UniqueFd second;
};

// A connected pair of AF_UNIX datagram sockets (close-on-exec), each with
// send and receive buffers of `bufferBytes` where the kernel allows.
Result<DatagramSocketPair, SystemError> createDatagramSocketPair(int bufferBytes = kPacketSocketBufferBytes);

class DatagramSocketInterface final : public PacketInterface {
 public:
  // Takes a connected datagram socket.
  explicit DatagramSocketInterface(UniqueFd socket, std::size_t maxFrameSize = kEthernetMaxFrame);

  std::size_t maxFrameSize() const override { return maxFrameSize_; }
  Result<void, PacketFailure> send(std::span<const std::uint8_t> frame) override;
  Result<std::size_t, PacketFailure> receive(std::span<std::uint8_t> buffer) override;
  Result<std::size_t, PacketFailure> receiveBatch(std::span<const std::span<std::uint8_t>> buffers,
                                                  std::span<ReceivedFrame> frames) override;
  std::size_t sendBatch(std::span<const std::span<const std::uint8_t>> frames) override;
  void shutdown() override { waiter_.wake(); }

  int fd() const { return socket_.get(); }

 private:
  UniqueFd socket_;
  std::size_t maxFrameSize_;
  ReadWaiter waiter_;
  bool drained_ = false;  // the reader's last batch emptied the queue
};

}  // namespace halcyte
