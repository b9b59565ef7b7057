/*
 * Runs a small HTTP and WebSocket server inside the test process. An acceptor thread gives each
 * connection to a thread in serve(), which reads one request, records it and either sends a JSON
 * reply or goes on as a DevTools peer in serveDevTools(). The test thread scripts replies and
 * reads the records while those threads run, so the shared state sits behind one mutex. Scripts
 * must be in place before the client sends the request they answer. The destructor stops the
 * acceptor first, then the connections.
 */
#pragma once

// A fake automation API with a scripted DevTools peer behind its "/cdp/"
// paths, on 127.0.0.1 and an ephemeral port, for the tool handler tests.
// Every request is recorded. API routes answer the JSON scripted for
// "<METHOD> <path>" (else {"error": "Not found"}); "GET /cdp/<id>/json/list"
// lists one page target unless scripted; a WebSocket upgrade under "/cdp/"
// is accepted, and every DevTools command on it is recorded and answered by
// the responder (by default an empty result, and an undefined value for
// Runtime.evaluate). One thread per connection; the destructor cuts them.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "halcyte/mcp/websocket_frame.h"

namespace halcyte::testing {

class ScriptedSessionAPI {
 public:
  struct Request {
    std::string method, path, body;
    // Parses without exceptions: a body that is not JSON gives a discarded value, which a test can
    // check with is_discarded().
    nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
  };
  struct Command {
    std::string method;
    nlohmann::json params;
  };
  // The reply to one DevTools command without its id: {"result": …} or {"error": …}.
  using Responder = std::function<nlohmann::json(const std::string& method, const nlohmann::json& params)>;

  // The port is left at zero, so the kernel picks a free one and getsockname reads it back. The
  // socket listens before the thread starts, so a client may connect as soon as the constructor
  // returns.
  ScriptedSessionAPI() {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    // SAFETY: sockaddr_in is the IPv4 form of sockaddr.
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listenFd_, 16);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }

  // The order matters. Shutting the listening socket down wakes the blocked accept4, and once the
  // acceptor is joined no further connection can be added to open_ or threads_.
  ~ScriptedSessionAPI() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    std::vector<std::thread> threads;
    {
      std::lock_guard guard(mutex_);
      stopping_ = true;
      // Wakes threads blocked in recv, which then see the end of the stream and leave serve().
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    // Joined outside the lock, because each connection thread takes mutex_ once more to remove its
    // descriptor and would otherwise wait forever.
    for (auto& thread : threads) thread.join();
    ::close(listenFd_);
  }

  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // The reply stays in force for every later request with this key; a second call with the same
  // key replaces it.
  void answer(const std::string& methodAndPath, nlohmann::json reply) {
    std::lock_guard guard(mutex_);
    answers_[methodAndPath] = std::move(reply);
  }
  // The responder runs on connection threads, without mutex_ held. It may call this object's
  // methods, but must guard its own state if several connections are open.
  void setResponder(Responder responder) {
    std::lock_guard guard(mutex_);
    responder_ = std::move(responder);
  }
  // Answers `method` with this text as its result, sent as it stands: a
  // value too deep to build as JSON in the test.
  void answerRaw(const std::string& method, std::string resultText) {
    std::lock_guard guard(mutex_);
    rawResults_[method] = std::move(resultText);
  }

  // Returns a copy made under the lock, so the caller can walk it while new requests arrive.
  std::vector<Request> requests() const {
    std::lock_guard guard(mutex_);
    return requests_;
  }
  // "<METHOD> <path>" of every request, in order.
  std::vector<std::string> requestLines() const {
    std::vector<std::string> lines;
    // Takes no lock here, since requests() does and std::mutex cannot be locked twice by one
    // thread.
    for (const auto& request : requests()) lines.push_back(request.method + " " + request.path);
    return lines;
  }
  std::vector<Command> commands() const {
    std::lock_guard guard(mutex_);
    return commands_;
  }
  std::vector<std::string> commandMethods() const {
    std::vector<std::string> methods;
    for (const auto& command : commands()) methods.push_back(command.method);
    return methods;
  }
  // The expressions of every Runtime.evaluate, in order.
  std::vector<std::string> evaluated() const {
    std::vector<std::string> expressions;
    for (const auto& command : commands())
      if (command.method == "Runtime.evaluate") expressions.push_back(command.params.value("expression", ""));
    return expressions;
  }
  // Clears only what was recorded; scripted answers and the responder stay, so a test can look at
  // one step at a time.
  void clearRecords() {
    std::lock_guard guard(mutex_);
    requests_.clear();
    commands_.clear();
  }

  // Replies of the responder.
  static nlohmann::json result(nlohmann::json result) { return {{"result", std::move(result)}}; }
  // Anything but a string is labelled "object", numbers and booleans too. The braced list is
  // evaluated from left to right, so is_string() reads the value before it is moved.
  static nlohmann::json value(nlohmann::json value) {
    return result({{"result", {{"type", value.is_string() ? "string" : "object"}, {"value", std::move(value)}}}});
  }
  static nlohmann::json undefinedValue() { return result({{"result", {{"type", "undefined"}}}}); }
  // A script exception is still a successful command: it comes as a result with exceptionDetails.
  // Use failure() for a command that is itself refused.
  static nlohmann::json thrown(const std::string& description) {
    return result({{"result", {{"type", "object"}, {"subtype", "error"}}},
                   {"exceptionDetails", {{"exception", {{"description", description}}}}}});
  }
  static nlohmann::json failure(const std::string& message) {
    return {{"error", {{"code", -32000}, {"message", message}}}};
  }

 private:
  void acceptLoop() {
    for (;;) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      // The destructor's shutdown of the listening socket ends up here and finishes the loop; an
      // interrupted call is just repeated.
      if (fd < 0) {
        if (errno == EINTR) continue;
        return;
      }
      // Held until the descriptor and its thread are both stored, so a connection that ends at
      // once cannot reach its own cleanup before that.
      std::lock_guard guard(mutex_);
      if (stopping_) {
        ::close(fd);
        return;
      }
      open_.push_back(fd);
      threads_.emplace_back([this, fd] {
        serve(fd);
        // The descriptor is removed and closed under one lock. Otherwise the destructor could shut
        // down a number that the system had already given to another file.
        std::lock_guard done(mutex_);
        open_.erase(std::find(open_.begin(), open_.end(), fd));
        ::close(fd);
      });
    }
  }

  // send may take only part of the bytes, so the rest is sent again from where it stopped.
  // MSG_NOSIGNAL makes a client that has gone away a failed return instead of a SIGPIPE that ends
  // the test process.
  static bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  // Finds the name in a lowercase copy whose offsets equal those of `head`, so the value keeps its
  // own case, which a WebSocket key needs. Returns an empty string when the header is absent.
  static std::string headerValue(const std::string& head, std::string name) {
    std::string lower = head;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::tolower(c); });
    auto at = lower.find("\r\n" + name + ":");
    if (at == std::string::npos) return {};
    // The 3 covers the CR, the LF and the colon around the name.
    auto start = head.find_first_not_of(' ', at + name.size() + 3);
    auto end = head.find("\r\n", start);
    return head.substr(start, end - start);
  }

  void serve(int fd) {
    std::string buffer;
    char chunk[65536];
    auto readMore = [&] {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos)
      if (!readMore()) return;
    // Keeps the CRLF of the last header line, which headerValue needs to find where that value
    // ends. The erase below then drops the whole blank line.
    std::string head = buffer.substr(0, end + 2);
    buffer.erase(0, end + 4);
    Request request;
    auto space = head.find(' ');
    request.method = head.substr(0, space);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so the path is the 6 - 3 - 1 = 2 characters
    // from position 4. A query string stays part of it.
    request.path = head.substr(space + 1, head.find(' ', space + 1) - space - 1);
    // Without the header the text is empty and the length 0, so no body is awaited.
    std::size_t length = std::strtoull(headerValue(head, "Content-Length").c_str(), nullptr, 10);
    while (buffer.size() < length)
      if (!readMore()) return;
    request.body = buffer.substr(0, length);
    buffer.erase(0, length);
    {
      // Recorded before any reply goes out, so a client that has its answer is sure to find its
      // request in the records.
      std::lock_guard guard(mutex_);
      requests_.push_back(request);
    }

    // Bytes already read past the request may be the first frames, so the rest of the buffer goes
    // along.
    if (request.path.starts_with("/cdp/") && !headerValue(head, "Upgrade").empty())
      return serveDevTools(fd, headerValue(head, "Sec-WebSocket-Key"), std::move(buffer));

    nlohmann::json reply;
    std::string key = request.method + " " + request.path;
    {
      std::lock_guard guard(mutex_);
      auto scripted = answers_.find(key);
      if (scripted != answers_.end()) {
        reply = scripted->second;
      } else if (request.path.starts_with("/cdp/") && request.path.ends_with("/json/list")) {
        reply = nlohmann::json::array({{{"type", "page"}, {"id", "T1"}, {"webSocketDebuggerUrl", "ws://x"}}});
      } else {
        reply = {{"error", "Not found"}};
      }
    }
    // The status is 200 even for "Not found"; failure is told by the body alone. After the reply
    // the connection ends.
    std::string body = reply.dump();
    writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                     "\r\nConnection: close\r\n\r\n" + body);
  }

  // Builds a final text frame without a mask, as the protocol asks of a server. A payload of 300
  // bytes gets the length bytes 126, 1 and 44, because 300 = 1 * 256 + 44.
  static std::string serverFrame(std::string_view payload) {
    std::string frame(1, static_cast<char>(0x81));
    std::uint64_t n = payload.size();
    if (n <= 125) {
      frame += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
      frame += static_cast<char>(126);
      frame += static_cast<char>(n >> 8);
      frame += static_cast<char>(n & 0xFF);
    } else {
      frame += static_cast<char>(127);
      for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((n >> shift) & 0xFF);
    }
    frame.append(payload);
    return frame;
  }

  void serveDevTools(int fd, const std::string& key, std::string buffer) {
    if (!writeAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                      "Sec-WebSocket-Accept: " +
                          webSocketAccept(key) + "\r\n\r\n"))
      return;
    char chunk[65536];
    for (;;) {
      WSParse parse = parseWSFrame(buffer, 1u << 30);
      if (parse.status != WSParseStatus::complete) {
        ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return;
        buffer.append(chunk, static_cast<std::size_t>(n));
        continue;
      }
      std::string payload = buffer.substr(parse.header.headerLength, parse.header.payloadLength);
      if (parse.header.masked) {
        std::array<std::uint8_t, 4> mask{};
        // headerLength includes the mask key, so the key is the last four bytes before the
        // payload.
        for (std::size_t i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(buffer[parse.header.headerLength - 4 + i]);
        applyWSMask(payload.data(), payload.size(), mask);
      }
      buffer.erase(0, parse.frameLength());
      if (parse.header.opcode == static_cast<std::uint8_t>(WSOpcode::close)) return;
      // Binary, ping, pong and continuation frames are skipped, so a command must come in a single
      // text frame.
      if (parse.header.opcode != static_cast<std::uint8_t>(WSOpcode::text)) continue;
      auto message = nlohmann::json::parse(payload, nullptr, false);
      if (!message.is_object()) continue;
      Command command{message.value("method", ""), message.value("params", nlohmann::json::object())};
      Responder responder;
      std::optional<std::string> raw;
      {
        // Copies the responder and raw text out, so that neither the callback nor the sending runs
        // under the lock.
        std::lock_guard guard(mutex_);
        commands_.push_back(command);
        responder = responder_;
        if (auto found = rawResults_.find(command.method); found != rawResults_.end()) raw = found->second;
      }
      // Raw text wins over the responder and is pasted in unparsed, so it must be valid JSON by
      // itself.
      if (raw) {
        if (!writeAll(fd, serverFrame("{\"id\":" + message["id"].dump() + ",\"result\":" + *raw + "}"))) return;
        continue;
      }
      nlohmann::json reply = responder ? responder(command.method, command.params) : nlohmann::json();
      // A null reply asks for the default, so a responder can handle a few methods and return null
      // for the others.
      if (reply.is_null()) reply = command.method == "Runtime.evaluate" ? undefinedValue() : result(nlohmann::json::object());
      // Replies are scripted without an id; the client's own is put back so that it can match the
      // answer to its command.
      reply["id"] = message["id"];
      if (!writeAll(fd, serverFrame(reply.dump()))) return;
    }
  }

  int listenFd_ = -1;
  std::uint16_t port_ = 0;
  std::thread acceptor_;
  // Guards the members declared below it. listenFd_ and port_ need no lock, as they are set before
  // the acceptor starts. Mutable so that the const readers can lock it.
  mutable std::mutex mutex_;
  bool stopping_ = false;
  std::vector<int> open_;
  std::vector<std::thread> threads_;
  std::map<std::string, nlohmann::json> answers_;
  Responder responder_;
  std::map<std::string, std::string> rawResults_;
  std::vector<Request> requests_;
  std::vector<Command> commands_;
};

}  // namespace halcyte::testing
