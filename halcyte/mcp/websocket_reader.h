#pragma once

// Reads a WebSocket stream from the server side of a connection: whole
// messages (fragments put back together), pings to answer, the close. Frames
// are checked as they come: a masked server frame, a reserved opcode, a
// control frame over 125 bytes or fragmented, and a continuation out of turn
// are protocol errors; a frame or message over the cap ends the stream before
// its payload is awaited.
//
// One reader per connection, used by one thread. The socket may be
// non-blocking: the reader polls without a time limit, and a shutdown() of the
// socket by another thread ends the wait.

#include <cstddef>
#include <optional>
#include <string>

#include "halcyte/mcp/websocket_frame.h"

namespace halcyte {

class WebSocketReader {
 public:
  enum class Event {
    message,        // a whole text or binary message in `payload`
    ping,           // `payload` is to go back in a pong
    close,          // the peer's close frame; `payload` is its body
    ended,          // the stream ended or failed
    protocolError,  // a frame no server may send
    tooLarge,       // a frame or message above the cap
  };

  // `initialBytes`: what arrived after the handshake's head, the start of the frames.
  explicit WebSocketReader(std::size_t maxMessage, std::string initialBytes = {});

  // Blocks until the next message or control frame, the end, or a fault.
  // A message's or control frame's bytes are left in `payload`, whose
  // capacity the caller may keep for the next call. After anything but a
  // message or a ping, the stream is done.
  Event next(int fd, std::string& payload);

 private:
  static std::size_t readSome(int fd, char* buffer, std::size_t capacity);
  // Reads at least one more byte into the buffer; false at the end of the stream.
  bool fill(int fd, std::size_t wanted);
  // Reads the rest of the frame at the start of the buffer (its header is
  // there) directly into `payload`; false when the stream ends first.
  bool readPayload(int fd, const WSFrameHeader& header, std::string& payload);
  // What a whole frame in `payload` means; nothing when it only adds to a
  // message or is a pong.
  std::optional<Event> interpret(const WSFrameHeader& header, std::string& payload);

  std::size_t maxMessage_;
  std::string buffer_;
  std::size_t start_ = 0;  // bytes before it are consumed
  std::string fragments_;  // the message being reassembled
  bool inFragments_ = false;
};

}  // namespace halcyte
