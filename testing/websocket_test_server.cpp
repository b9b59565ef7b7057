/*
 * Runs a small WebSocket endpoint on one background thread, which accepts a connection, reads the
 * request head, sends the scripted answer and, after a real upgrade, decodes client frames until
 * the socket ends. That thread passes results to the test through fields guarded by mutex_, and
 * changed_ wakes the waiting getters. The thread also owns each connection's descriptor: other
 * threads only shut it down, which ends a blocked read and lets the thread close it.
 */
#include "testing/websocket_test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>

#include "Platform/core/encoding.h"
#include "Platform/crypto/sha1.h"

namespace halcyte::testing {
namespace {

// The fixed suffix is the GUID that RFC 6455 appends to the client's key, so the client can
// compute the same value and compare.
std::string acceptFor(const std::string& key) {
  return base64Encode(sha1(key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").value_or(""));
}

// Searches a lowercased copy because header names ignore case, but cuts the value from the
// original, since a base64 key is case-sensitive. Lowercasing keeps the length, so offsets fit
// both strings. The leading line break in the pattern stops a match inside another header's name
// or value.
std::string headerValue(const std::string& head, const std::string& name) {
  std::string lower = head;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string wanted = "\r\n" + name + ":";
  for (char& c : wanted) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  auto at = lower.find(wanted);
  if (at == std::string::npos) return {};
  auto start = head.find_first_not_of(' ', at + wanted.size());
  auto end = head.find("\r\n", start);
  return head.substr(start, end - start);
}

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a closed
// peer into a false return instead of a SIGPIPE that would kill the test process.
bool writeAll(int fd, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

WebSocketTestServer::WebSocketTestServer(Handshake handshake, std::string bytesAfterHead)
    : handshake_(handshake), bytesAfterHead_(std::move(bytesAfterHead)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // SAFETY: sockaddr_in is the IPv4 form of sockaddr.
  ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listenFd_, 8);
  // The port was left at zero, so the kernel picked one at bind; reading the address back is how
  // url() learns it.
  socklen_t length = sizeof address;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
  port_ = ntohs(address.sin_port);
  // Started last, because serve() uses listenFd_ at once.
  thread_ = std::thread([this] { serve(); });
}

WebSocketTestServer::~WebSocketTestServer() {
  {
    // Setting the flag and reading connectionFd_ under one lock leaves no gap: either the
    // connection is already published and gets shut down here, or serve() sees stopping_ after
    // accepting and drops it.
    std::lock_guard guard(mutex_);
    stopping_ = true;
    if (connectionFd_ >= 0) ::shutdown(connectionFd_, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  thread_.join();
  ::close(listenFd_);
}

std::string WebSocketTestServer::url(const std::string& path) const {
  return "ws://127.0.0.1:" + std::to_string(port_) + path;
}

void WebSocketTestServer::setResponder(Responder responder) {
  std::lock_guard guard(mutex_);
  responder_ = std::move(responder);
}

void WebSocketTestServer::serve() {
  for (;;) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    {
      std::lock_guard guard(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      // Each connection starts afresh, so frames the test has not yet taken from the previous one
      // are lost here.
      connectionFd_ = fd;
      requestHead_.reset();
      frames_.clear();
      clientClosed_ = false;
    }
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      head.append(buffer, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard guard(mutex_);
      requestHead_ = head;
      changed_.notify_all();
    }
    std::string key = headerValue(head, "Sec-WebSocket-Key");
    std::string answer;
    switch (handshake_) {
      case Handshake::upgrade:
        // The extra bytes go out in the same write as the head, so a client may receive its first
        // frames in the same read as the handshake.
        answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + acceptFor(key) + "\r\n\r\n" + bytesAfterHead_;
        break;
      case Handshake::refuse:
        answer = "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 101\r\n\r\n{\"error\": \"session 101 not found\"}";
        break;
      case Handshake::wrongAcceptKey:
        answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                 "Sec-WebSocket-Accept: " + acceptFor(key + "x") + "\r\n\r\n";
        break;
      case Handshake::close:
        break;
    }
    if (!answer.empty()) writeAll(fd, answer);
    if (handshake_ == Handshake::upgrade) readFrames(fd);
    // Forgetting and closing the descriptor under one lock keeps closeConnection() and the
    // destructor from shutting down a number the system has since reused. The flag is set after
    // every handshake mode, also when this side ended the connection.
    std::lock_guard guard(mutex_);
    clientClosed_ = true;
    connectionFd_ = -1;
    ::close(fd);
    changed_.notify_all();
  }
}

void WebSocketTestServer::readFrames(int fd) {
  std::string buffer;
  char chunk[65536];
  for (;;) {
    // Decode every whole frame in the buffer.
    for (;;) {
      // Too few bytes leaves the inner loop with the buffer untouched; after the next recv the
      // frame is parsed again from its first byte.
      if (buffer.size() < 2) break;
      auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
      ClientFrame frame;
      frame.fin = (byte(0) & 0x80) != 0;
      frame.opcode = byte(0) & 0x0F;
      frame.masked = (byte(1) & 0x80) != 0;
      std::uint64_t length = byte(1) & 0x7F;
      std::size_t offset = 2;
      if (length == 126) {
        if (buffer.size() < 4) break;
        // Extended lengths are big-endian: bytes 0x01 0x2C give 300.
        length = (std::uint64_t{byte(2)} << 8) | byte(3);
        offset = 4;
      } else if (length == 127) {
        if (buffer.size() < 10) break;
        length = 0;
        for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | byte(i);
        offset = 10;
      }
      if (frame.masked) {
        if (buffer.size() < offset + 4) break;
        for (std::size_t i = 0; i < 4; ++i) frame.key[i] = byte(offset + i);
        offset += 4;
      }
      if (buffer.size() < offset + length) break;
      frame.headerLength = offset;
      frame.payload = buffer.substr(offset, length);
      if (frame.masked)
        for (std::size_t i = 0; i < frame.payload.size(); ++i) frame.payload[i] ^= static_cast<char>(frame.key[i % 4]);
      buffer.erase(0, offset + length);

      Responder responder;
      {
        std::lock_guard guard(mutex_);
        responder = responder_;
      }
      // Runs without the lock, so a responder may call setResponder() or sendRaw(). The frame is
      // queued only afterwards, so once nextFrame() returns it, the replies have been written.
      if (responder && frame.opcode == 0x1)
        for (const auto& reply : responder(frame.payload)) writeAll(fd, reply);
      std::lock_guard guard(mutex_);
      frames_.push_back(std::move(frame));
      changed_.notify_all();
    }
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return;
    buffer.append(chunk, static_cast<std::size_t>(n));
  }
}

// Leaves the head in place, so repeated calls return it again; on timeout the result is empty.
std::optional<std::string> WebSocketTestServer::requestHead(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  changed_.wait_for(guard, timeout, [this] { return requestHead_.has_value(); });
  return requestHead_;
}

std::optional<WebSocketTestServer::ClientFrame> WebSocketTestServer::nextFrame(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  if (!changed_.wait_for(guard, timeout, [this] { return !frames_.empty(); })) return std::nullopt;
  ClientFrame frame = std::move(frames_.front());
  frames_.pop_front();
  return frame;
}

bool WebSocketTestServer::clientClosed(std::chrono::milliseconds timeout) {
  std::unique_lock guard(mutex_);
  return changed_.wait_for(guard, timeout, [this] { return clientClosed_; });
}

// The connection counts as current from accept on, before the handshake answer is sent, so a test
// wanting its bytes after the answer must first see the client connected.
bool WebSocketTestServer::sendRaw(const std::string& bytes) {
  int fd;
  {
    std::lock_guard guard(mutex_);
    fd = connectionFd_;
  }
  return fd >= 0 && writeAll(fd, bytes);
}

void WebSocketTestServer::closeConnection() {
  std::lock_guard guard(mutex_);
  if (connectionFd_ >= 0) ::shutdown(connectionFd_, SHUT_RDWR);
}

std::string WebSocketTestServer::frame(std::uint8_t opcode, const std::string& payload, bool fin) {
  std::string bytes;
  bytes += static_cast<char>((fin ? 0x80 : 0x00) | opcode);
  std::uint64_t length = payload.size();
  // 125 is the largest length that fits the second byte, as 126 and 127 announce a 2-byte or
  // 8-byte length. A payload of 300 bytes gives 126, 0x01, 0x2C.
  if (length < 126) {
    bytes += static_cast<char>(length);
  } else if (length < 65536) {
    bytes += static_cast<char>(126);
    bytes += static_cast<char>(length >> 8);
    bytes += static_cast<char>(length & 0xFF);
  } else {
    bytes += static_cast<char>(127);
    for (int shift = 56; shift >= 0; shift -= 8) bytes += static_cast<char>((length >> shift) & 0xFF);
  }
  return bytes + payload;
}

}  // namespace halcyte::testing
