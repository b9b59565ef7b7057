#pragma once

// Loopback clients for the automation tests: raw bytes in, raw bytes out, so
// that every head byte and every close is visible. The test thread runs the
// main sequence while a client thread talks to the server.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/unique_fd.h"
#include "halcyte/automation/automation_server.h"
#include "testing/fake_automation_host.h"
#include "testing/test_support.h"
#include <gtest/gtest.h>

namespace halcyte::testing {

// Connects to `address`:`port` (optionally from the source address `from`).
inline UniqueFd connectTo(std::uint16_t port, const char* address = "127.0.0.1", const char* from = nullptr) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (from) {
    sockaddr_in source{};
    source.sin_family = AF_INET;
    ::inet_pton(AF_INET, from, &source.sin_addr);
    if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&source), sizeof source) != 0) return {};
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  ::inet_pton(AF_INET, address, &target.sin_addr);
  // SAFETY: sockaddr_in is the IPv4 form of sockaddr.
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&target), sizeof target) != 0) return {};
  return fd;
}

inline bool writeBytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until the peer closes (or `limit` passes: then the text ends with what came).
inline std::string readToEnd(int fd, std::chrono::milliseconds limit = std::chrono::milliseconds(15000)) {
  std::string text;
  auto deadline = std::chrono::steady_clock::now() + limit;
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, static_cast<int>(left.count())) <= 0) break;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

// Reads exactly `size` bytes (fewer when the peer closes first).
inline std::string readExactly(int fd, std::size_t size) {
  std::string text(size, '\0');
  std::size_t got = 0;
  while (got < size) {
    ssize_t n = ::recv(fd, text.data() + got, size - got, 0);
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  return text;
}

// Runs `client` on a thread of its own while the test thread serves the main
// sequence, and returns what the client returned.
template <class Client>
auto withClient(AsioMainExecutor& executor, Client client) -> decltype(client()) {
  auto result = std::async(std::launch::async, std::move(client));
  executor.runUntil([&] { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; },
                    std::chrono::seconds(60));
  return result.get();
}

// Sends `pieces` one after another (with a short pause between, so that they
// arrive as separate reads) and returns everything read until the close.
inline std::string exchange(AsioMainExecutor& executor, std::uint16_t port, std::vector<std::string> pieces) {
  return withClient(executor, [port, pieces] {
    UniqueFd fd = connectTo(port);
    for (std::size_t i = 0; i < pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (!writeBytes(fd.get(), pieces[i])) break;
    }
    return readToEnd(fd.get());
  });
}

struct ParsedResponse {
  int status = 0;
  std::string head;  // through the blank line
  std::string body;
  nlohmann::json json() const { return nlohmann::json::parse(body, nullptr, false); }
};

inline ParsedResponse parseResponse(const std::string& raw) {
  ParsedResponse response;
  auto end = raw.find("\r\n\r\n");
  if (raw.size() < 12 || end == std::string::npos) return response;
  response.status = std::atoi(raw.substr(9, 3).c_str());
  response.head = raw.substr(0, end + 4);
  response.body = raw.substr(end + 4);
  return response;
}

using namespace std::chrono_literals;

// A server on 127.0.0.1 and an ephemeral port, its slots filled by a fake
// host, with short time limits.
inline const std::string kToken(64, 'a');
inline constexpr const char* kSession = "6F1C2B8E-0000-4000-8000-00000000A001";

inline AutomationSessionInfo sessionInfo(std::string id, std::optional<std::string> profileID = "P-1") {
  return {id, "Work", std::move(profileID), "ws://127.0.0.1:9222/cdp/" + id + "/devtools/page/1"};
}

inline std::string get(const std::string& path, const std::string& extra = "") {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:9222\r\n" + extra + "\r\n";
}

inline std::string withBody(const std::string& method, const std::string& path, const std::string& body) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

class AutomationServerTest : public ::testing::Test {
 protected:
  void startServer(bool debug = true, std::string address = "127.0.0.1") {
    AutomationServerOptions options;
    options.debugEnabled = debug;
    options.limits = limits_;
    server_ = std::make_unique<AutomationServer>(0, address, kToken, executor_, options);
    host_.install(server_->callbacks());
    server_->start();
    ASSERT_TRUE(server_->listening());
    host_.sessions = {sessionInfo(kSession), sessionInfo("B-2", std::nullopt)};
    host_.profiles = {{"P-1", "Work", true, "teal"}, {"P-2", "Scratch", false, std::nullopt}};
  }
  void TearDown() override {
    // No connection thread outlives its exchange.
    if (server_) {
      EXPECT_TRUE(waitUntil([&] { return server_->activeConnections() == 0; }, 5000ms));
    }
  }

  ParsedResponse send(std::vector<std::string> pieces) {
    return parseResponse(exchange(executor_, server_->boundPort(), std::move(pieces)));
  }
  ParsedResponse send(std::string raw) { return send(std::vector<std::string>{std::move(raw)}); }

  static automation::AutomationLimits shortLimits() {
    automation::AutomationLimits limits;
    limits.receiveTimeLimit = 500ms;
    limits.connectionAttempts = 3;
    limits.connectionRetryPause = 20ms;
    limits.shellMargin = 300ms;
    limits.relayTimeLimit = 500ms;
    return limits;
  }

  automation::AutomationLimits limits_ = shortLimits();  // changed before startServer()
  AsioMainExecutor executor_;
  FakeAutomationHost host_;
  std::unique_ptr<AutomationServer> server_;
};

}  // namespace halcyte::testing
