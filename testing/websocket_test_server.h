#pragma once

// A scripted WebSocket server on 127.0.0.1 (an ephemeral port) for tests of
// WebSocket clients. It serves one connection at a time: reads the opening
// request, answers it as the test chose (a real upgrade, a refusal whose
// body mentions "101", a wrong accept key, a close), then decodes every
// client frame, checking that it is masked, into a queue the test reads. The
// test writes server frames (or any raw bytes) and can close the connection.
// An optional responder answers each text frame on the server's thread.
//
// The frame code here is written independently of the client's, so that a
// test compares two readings of the protocol.

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace halcyte::testing {

class WebSocketTestServer {
 public:
  enum class Handshake {
    upgrade,         // "HTTP/1.1 101 Switching Protocols" with the right accept key
    refuse,          // "HTTP/1.1 502 Bad Gateway" whose body holds "101"
    wrongAcceptKey,  // a 101 with the accept key of another key
    close,           // reads the request, closes without a word
  };

  struct ClientFrame {
    bool fin = false;
    std::uint8_t opcode = 0;
    bool masked = false;
    std::array<std::uint8_t, 4> key{};
    std::size_t headerLength = 0;  // length bytes and masking key included
    std::string payload;           // unmasked
  };

  // Answers a client text frame with the raw bytes to send back (frames made
  // with frame()); runs on the connection's thread.
  using Responder = std::function<std::vector<std::string>(const std::string& text)>;

  explicit WebSocketTestServer(Handshake handshake = Handshake::upgrade, std::string bytesAfterHead = {});
  ~WebSocketTestServer();  // cuts the connection and joins
  WebSocketTestServer(const WebSocketTestServer&) = delete;
  WebSocketTestServer& operator=(const WebSocketTestServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "ws://127.0.0.1:<port>" followed by `path`.
  std::string url(const std::string& path) const;

  void setResponder(Responder responder);

  // The opening request of the current connection, once read.
  std::optional<std::string> requestHead(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // The next client frame (control frames included), or none within the time.
  std::optional<ClientFrame> nextFrame(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // True once the client closed its end (or the connection failed).
  bool clientClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Writes bytes to the current connection as they are.
  bool sendRaw(const std::string& bytes);
  // Closes the current connection.
  void closeConnection();

  // An unmasked server frame.
  static std::string frame(std::uint8_t opcode, const std::string& payload, bool fin = true);
  static std::string text(const std::string& payload) { return frame(0x1, payload); }

 private:
  void serve();
  void readFrames(int fd);

  Handshake handshake_;
  std::string bytesAfterHead_;
  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;

  std::mutex mutex_;
  std::condition_variable changed_;
  bool stopping_ = false;
  int connectionFd_ = -1;
  std::optional<std::string> requestHead_;
  std::deque<ClientFrame> frames_;
  bool clientClosed_ = false;
  Responder responder_;
};

}  // namespace halcyte::testing
