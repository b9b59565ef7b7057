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

}  // namespace halcyte
