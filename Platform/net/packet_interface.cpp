/*
 * Puts packet failures into words and supplies batch calls for interfaces that implement only
 * send() and receive(). Both defaults go through those virtual calls, so waiting and dropping work
 * as the concrete interface does them.
 */
#include "Platform/net/packet_interface.h"

#include <cstring>

namespace halcyte {

std::string PacketFailure::description() const {
  std::string text;
  switch (error) {
    case PacketError::wouldBlock:
      text = "the peer's queue is full; the frame was dropped";
      break;
    case PacketError::truncated:
      text = "a frame of " + std::to_string(frameSize) + " bytes does not fit; it was dropped";
      break;
    case PacketError::closed:
      text = "the packet interface is closed";
      break;
    case PacketError::ioFailed:
      text = "packet interface I/O failed";
      break;
  }
  if (code != 0) text += std::string(" (") + std::strerror(code) + ")";
  return text;
}

Result<std::size_t, PacketFailure> PacketInterface::receiveBatch(std::span<const std::span<std::uint8_t>> buffers,
                                                                 std::span<ReceivedFrame> frames) {
  // Without a slot, receive() would consume a frame that could not be reported.
  if (buffers.empty() || frames.empty()) return std::size_t{0};
  auto got = receive(buffers[0]);
  if (got) {
    frames[0] = ReceivedFrame{*got, false};
  } else if (got.error().error == PacketError::truncated) {
    // Only this failure fills a slot: the frame is already consumed, and its real length is kept.
    // Others end the batch with nothing taken.
    frames[0] = ReceivedFrame{got.error().frameSize, true};
  } else {
    return fail(got.error());
  }
  return std::size_t{1};
}

std::size_t PacketInterface::sendBatch(std::span<const std::span<const std::uint8_t>> frames) {
  std::size_t sent = 0;
  for (auto frame : frames) sent += send(frame).ok() ? 1 : 0;
  return sent;
}

}  // namespace halcyte
