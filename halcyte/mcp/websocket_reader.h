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
#include <string>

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
  struct Item {
    Event event = Event::ended;
    std::string payload;
  };

  // `initialBytes`: what arrived after the handshake's head, the start of the frames.
  explicit WebSocketReader(std::size_t maxMessage, std::string initialBytes = {});

  // Blocks until the next message or control frame, the end, or a fault.
  // After anything but a message or a ping, the stream is done.
  Item next(int fd);

 private:
  // Reads at least one more byte into the buffer; false at the end of the stream.
  bool fill(int fd, std::size_t wanted);

  std::size_t maxMessage_;
  std::string buffer_;
  std::size_t start_ = 0;  // bytes before it are consumed
  std::string fragments_;  // the message being reassembled
  bool inFragments_ = false;
};

}  // namespace halcyte
