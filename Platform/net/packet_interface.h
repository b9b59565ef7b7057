#pragma once

// A packet interface carries whole Ethernet frames (no frame check sequence),
// one frame per send and per receive. It stands between the user-space switch
// and whatever is on the other side of a link: a VM's network device (a
// datagram socketpair), the NAT uplink (passt's framed stream) or a TAP
// device in bridged mode.
//
// Threading: receive() and receiveBatch() block and are meant for one
// dedicated reader thread. send() and sendBatch() may be called from any
// number of threads at once; they never block on a slow peer (a full queue
// loses that frame only). shutdown() may be called from any thread and makes
// a blocked or later receive() return `closed`.
//
// The batch calls move several frames per system call where the interface
// can. They never wait for a batch to fill: receiveBatch() takes what has
// already arrived once the first frame is in, so a lone frame is passed on
// as soon as receive() would pass it.

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "Platform/core/result.h"
#include "Platform/net/read_waiter.h"

namespace halcyte {

enum class PacketError {
  wouldBlock,  // the peer's queue is full; the frame was dropped
  truncated,   // the frame was larger than the buffer (or the interface); it was dropped
  closed,      // the interface was shut down or the peer went away
  ioFailed,    // a system call failed (`code` holds errno)
};

struct PacketFailure {
  PacketError error;
  int code = 0;              // errno where a system call failed
  std::size_t frameSize = 0;  // for `truncated`: the size of the dropped frame
  std::string description() const;
};

// For a receive() whose read found nothing: waits until `fd` is readable.
// None means read again; otherwise the failure that ends the receive (the
// interface was shut down, or the wait itself failed).
inline std::optional<PacketFailure> awaitReadable(const ReadWaiter& waiter, int fd) {
  switch (waiter.waitReadable(fd)) {
    case ReadWaiter::Outcome::readable:
      return std::nullopt;
    case ReadWaiter::Outcome::woken:
      return PacketFailure{PacketError::closed};
    case ReadWaiter::Outcome::failed:
      return PacketFailure{PacketError::ioFailed, errno};
  }
  return PacketFailure{PacketError::ioFailed, errno};
}

// The largest frame on a standard Ethernet link: 1500 bytes of payload plus the
// 14-byte header (no VLAN tag, no frame check sequence).
inline constexpr std::size_t kEthernetMaxFrame = 1514;
// The Ethernet header: destination, source, EtherType.
inline constexpr std::size_t kEthernetHeaderSize = 14;

// The most frames one batch call moves in a single system call; larger
// batches are moved in several.
inline constexpr std::size_t kMaxFrameBatch = 64;

// One slot of receiveBatch(): the frame's real length, and whether it was
// dropped as too large (its bytes are then not in the slot's buffer).
struct ReceivedFrame {
  std::size_t length = 0;
  bool truncated = false;
};

class PacketInterface {
 public:
  virtual ~PacketInterface() = default;

  // The largest frame, header included, that this interface carries. Frames
  // above it are refused by send() and reported `truncated` by receive().
  virtual std::size_t maxFrameSize() const = 0;

  // Sends one frame without waiting for the peer.
  virtual Result<void, PacketFailure> send(std::span<const std::uint8_t> frame) = 0;

  // Waits for the next frame and copies it into `buffer`; returns its length.
  // A frame longer than `buffer` is consumed and reported as `truncated`, so
  // the caller never sees a cut-off frame.
  virtual Result<std::size_t, PacketFailure> receive(std::span<std::uint8_t> buffer) = 0;

  // Waits for the next frame as receive() does, then takes the frames that
  // are already waiting too, one per buffer, without waiting again. Frame i
  // goes into buffers[i] and is described by frames[i]; returns how many
  // slots were filled (at least one, at most the smaller of the two sizes).
  // A frame too large for its buffer fills its slot as `truncated`. Fails as
  // receive() does, and only when no frame was taken. The default takes one
  // frame with receive().
  virtual Result<std::size_t, PacketFailure> receiveBatch(std::span<const std::span<std::uint8_t>> buffers,
                                                          std::span<ReceivedFrame> frames);

  // Sends `frames` in order without waiting, as one send() each would: a
  // frame the peer has no room for, one above maxFrameSize(), or one whose
  // send fails for any reason but a closed interface, is lost alone and the
  // rest are still tried. Returns how many were sent. The default calls
  // send() for each.
  virtual std::size_t sendBatch(std::span<const std::span<const std::uint8_t>> frames);

  // Ends every current and future receive() with `closed`. Idempotent.
  virtual void shutdown() = 0;
};

}  // namespace halcyte
