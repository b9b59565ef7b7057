#pragma once

// A packet interface carries whole Ethernet frames (no frame check sequence),
// one frame per send and per receive. It stands between the user-space switch
// and whatever is on the other side of a link: a VM's network device (a
// datagram socketpair), the NAT uplink (passt's framed stream) or a TAP
// device in bridged mode.
//
// Threading: receive() blocks and is meant for one dedicated reader thread.
// send() may be called from any number of threads at once; it never blocks
// on a slow peer (a full queue loses that frame only). shutdown() may be
// called from any thread and makes a blocked or later receive() return
// `closed`.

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

  // Ends every current and future receive() with `closed`. Idempotent.
  virtual void shutdown() = 0;
};

}  // namespace halcyte
