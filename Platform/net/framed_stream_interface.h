#pragma once

// A packet interface on a stream socket whose frames each carry a 4-byte
// big-endian length before them: the framing of passt's Unix stream socket
// (and of QEMU's `-netdev stream`).
//
// send() writes the length and the frame in one call without waiting; when
// the socket has no room at all the frame is dropped (`wouldBlock`). When only
// part of a frame fits, the rest is written within `kPartialFrameDeadline`,
// because a stream cannot skip half a frame; a peer that stops reading for
// longer leaves the stream unusable and the interface reports `closed`.
// receive() reads ahead into a buffer of its own so that bursts cost one
// system call for many frames.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "Platform/core/unique_fd.h"
#include "Platform/net/packet_interface.h"
#include "Platform/net/read_waiter.h"

namespace halcyte {

// No peer of this framing writes a frame above 64 KiB (passt's largest is its
// 65,520-byte MTU plus the header). A larger length means the stream is out of
// step, and nothing after it can be trusted.
inline constexpr std::size_t kMaxStreamFrameLength = 65536;

class FramedStreamInterface final : public PacketInterface {
 public:
  static constexpr std::chrono::milliseconds kPartialFrameDeadline{1000};

  // Takes a connected stream socket.
  explicit FramedStreamInterface(UniqueFd socket, std::size_t maxFrameSize = kEthernetMaxFrame);

  std::size_t maxFrameSize() const override { return maxFrameSize_; }
  Result<void, PacketFailure> send(std::span<const std::uint8_t> frame) override;
  Result<std::size_t, PacketFailure> receive(std::span<std::uint8_t> buffer) override;
  void shutdown() override { waiter_.wake(); }

  int fd() const { return socket_.get(); }

 private:
  // Reads more bytes into the read-ahead buffer; false at end or on error.
  Result<void, PacketFailure> fill();
  Result<void, PacketFailure> finishPartialSend(const std::uint8_t* header, std::size_t headerLeft,
                                                std::span<const std::uint8_t> frame, std::size_t frameOffset);

  UniqueFd socket_;
  std::size_t maxFrameSize_;
  ReadWaiter waiter_;

  std::mutex sendMutex_;  // keeps frames from several senders whole
  bool sendBroken_ = false;

  // Reader thread only.
  std::vector<std::uint8_t> readBuffer_;
  std::size_t readBegin_ = 0;
  std::size_t readEnd_ = 0;
  std::size_t skipBytes_ = 0;  // bytes of a dropped frame still to be read past
};

}  // namespace halcyte
