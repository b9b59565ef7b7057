#pragma once

// A browser's DevTools endpoint on the guest end of pooled connections, for
// the tests of the wheel injector and the simulated guest's `sim-devtools`.
// Each served connection runs on a thread of its own:
// - "GET /json/version" answers the version document (with a
//   "webSocketDebuggerUrl") and closes;
// - an upgrade request answers 101 and then decodes masked client frames:
//   every command is recorded, "Target.attachToTarget" is answered with a
//   session id ("S-<targetId>") unless attaches are set to fail, and other
//   commands get an empty result.
// The test sends events, error replies, pings and closes on the newest
// WebSocket. Plain POSIX and nlohmann-json, so the simulated guest can use it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

namespace halcyte::testing {

class FakeDevToolsEndpoint {
 public:
  struct Options {
    // The /json/version body; empty: the usual document.
    std::string versionBody;
    bool refuseUpgrade = false;
    bool failAttaches = false;
    bool answerCommands = true;
    // Sent in the same write as the 101 head.
    std::string bytesAfterHead;
  };

  FakeDevToolsEndpoint() = default;
  explicit FakeDevToolsEndpoint(Options options) : options_(std::move(options)) {}
  ~FakeDevToolsEndpoint() { stop(); }
  FakeDevToolsEndpoint(const FakeDevToolsEndpoint&) = delete;
  FakeDevToolsEndpoint& operator=(const FakeDevToolsEndpoint&) = delete;

  // Each decoded command and each pong, on the connection's thread.
  std::function<void(const nlohmann::json&)> onCommand;
  std::function<void(const std::string&)> onPong;

  // Serves one connection (the guest's end of a pooled connection).
  void serve(int fd) {
    std::lock_guard lock(mutex_);
    fds_.push_back(fd);
    threads_.emplace_back([this, fd] { run(fd); });
  }

  void setOptions(Options options) {
    std::lock_guard lock(mutex_);
    options_ = std::move(options);
  }

  // Shuts every connection down and joins the threads.
  void stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
      threads.swap(threads_);
    }
    for (auto& thread : threads) thread.join();
    std::lock_guard lock(mutex_);
    for (int fd : fds_) ::close(fd);
    fds_.clear();
  }

  std::vector<nlohmann::json> commands() const {
    std::lock_guard lock(mutex_);
    return commands_;
  }
  std::size_t commandCount() const {
    std::lock_guard lock(mutex_);
    return commands_.size();
  }
  std::vector<std::string> pongs() const {
    std::lock_guard lock(mutex_);
    return pongs_;
  }
  int upgrades() const { return upgrades_.load(); }
  int versionRequests() const { return versionRequests_.load(); }
  bool closeFrameReceived() const { return closeReceived_.load(); }

  // Waits (real time) until `count` commands were recorded.
  bool waitForCommands(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(10000)) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] { return commands_.size() >= count; });
  }

  // To the newest WebSocket: an event or reply, a ping, a close frame, or
  // the end of the connection.
  bool sendJSON(const nlohmann::json& message) { return sendFrame(message.dump(), 1); }
  bool sendPing(const std::string& payload) { return sendFrame(payload, 9); }
  bool sendClose() { return sendFrame("", 8); }
  bool sendRaw(const std::string& bytes) {
    int fd = currentSocket();
    return fd >= 0 && writeAll(fd, bytes);
  }
  void closeSocket() {
    int fd = currentSocket();
    if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  }

  static std::string serverFrame(const std::string& payload, std::uint8_t opcode) {
    std::string out(1, static_cast<char>(0x80 | opcode));
    std::uint64_t n = payload.size();
    if (n <= 125) {
      out += static_cast<char>(n);
    } else if (n <= 0xFFFF) {
      out += static_cast<char>(126);
      out += static_cast<char>(n >> 8);
      out += static_cast<char>(n & 0xFF);
    } else {
      out += static_cast<char>(127);
      for (int s = 56; s >= 0; s -= 8) out += static_cast<char>((n >> s) & 0xFF);
    }
    return out + payload;
  }

 private:
  static bool writeAll(int fd, const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      done += static_cast<std::size_t>(n);
    }
    return true;
  }

  int currentSocket() const {
    std::lock_guard lock(mutex_);
    return socket_;
  }

  bool sendFrame(const std::string& payload, std::uint8_t opcode) {
    int fd = currentSocket();
    if (fd < 0) return false;
    std::lock_guard lock(writeMutex_);
    return writeAll(fd, serverFrame(payload, opcode));
  }

  void run(int fd) {
    std::string buffer;
    char chunk[65536];
    auto readMore = [&]() {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return false;
      buffer.append(chunk, static_cast<std::size_t>(n));
      return true;
    };
    std::size_t end;
    while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
      if (!readMore()) return;
    }
    std::string head = buffer.substr(0, end);
    buffer.erase(0, end + 4);
    Options options;
    {
      std::lock_guard lock(mutex_);
      options = options_;
    }
    if (head.rfind("GET /json/version ", 0) == 0) {
      ++versionRequests_;
      std::string body = options.versionBody.empty()
                             ? R"({"Browser":"Sim/1.0","webSocketDebuggerUrl":"ws://127.0.0.1:9222/devtools/browser/sim"})"
                             : options.versionBody;
      writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\n\r\n" + body);
      ::shutdown(fd, SHUT_WR);
      while (readMore()) {
      }
      return;
    }
    if (options.refuseUpgrade || head.find("Upgrade: websocket") == std::string::npos) {
      writeAll(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    {
      std::lock_guard lock(mutex_);
      socket_ = fd;
    }
    ++upgrades_;
    {
      std::lock_guard lock(writeMutex_);
      writeAll(fd, "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" +
                       options.bytesAfterHead);
    }
    for (;;) {
      std::uint8_t opcode = 0;
      std::string payload;
      while (!takeFrame(buffer, opcode, payload)) {
        if (!readMore()) return;
      }
      if (opcode == 8) {
        closeReceived_ = true;
        continue;
      }
      if (opcode == 10) {
        {
          std::lock_guard lock(mutex_);
          pongs_.push_back(payload);
          changed_.notify_all();
        }
        if (onPong) onPong(payload);
        continue;
      }
      if (opcode != 1) continue;
      auto command = nlohmann::json::parse(payload, nullptr, false);
      if (!command.is_object()) continue;
      {
        std::lock_guard lock(mutex_);
        commands_.push_back(command);
        changed_.notify_all();
      }
      if (onCommand) onCommand(command);
      if (!options.answerCommands || !command.contains("id")) continue;
      nlohmann::json reply{{"id", command["id"]}};
      if (command.value("method", "") == "Target.attachToTarget") {
        if (options.failAttaches) {
          reply["error"] = {{"code", -32602}, {"message", "No target with given id found"}};
        } else {
          reply["result"] = {{"sessionId", "S-" + command["params"].value("targetId", "")}};
        }
      } else {
        reply["result"] = nlohmann::json::object();
      }
      std::lock_guard lock(writeMutex_);
      writeAll(fd, serverFrame(reply.dump(), 1));
    }
  }

  // One masked client frame from the front of `buffer`.
  static bool takeFrame(std::string& buffer, std::uint8_t& opcode, std::string& payload) {
    if (buffer.size() < 2) return false;
    auto at = [&](std::size_t i) { return static_cast<std::uint8_t>(buffer[i]); };
    std::uint64_t length = at(1) & 0x7F;
    std::size_t header = 2;
    if (length == 126) {
      if (buffer.size() < 4) return false;
      length = (std::uint64_t(at(2)) << 8) | at(3);
      header = 4;
    } else if (length == 127) {
      if (buffer.size() < 10) return false;
      length = 0;
      for (std::size_t i = 2; i < 10; ++i) length = (length << 8) | at(i);
      header = 10;
    }
    bool masked = at(1) & 0x80;
    std::size_t keyAt = header;
    if (masked) header += 4;
    if (buffer.size() < header + length) return false;
    opcode = at(0) & 0x0F;
    payload = buffer.substr(header, length);
    if (masked)
      for (std::size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ at(keyAt + i % 4));
    buffer.erase(0, header + length);
    return true;
  }

  mutable std::mutex mutex_;
  std::mutex writeMutex_;
  std::condition_variable changed_;
  Options options_;
  std::vector<int> fds_;
  std::vector<std::thread> threads_;
  std::vector<nlohmann::json> commands_;
  std::vector<std::string> pongs_;
  int socket_ = -1;
  std::atomic<int> upgrades_{0};
  std::atomic<int> versionRequests_{0};
  std::atomic<bool> closeReceived_{false};
};

}  // namespace halcyte::testing
