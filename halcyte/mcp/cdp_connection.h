#pragma once

// One DevTools WebSocket connection to a session's page target, through the
// automation API's DevTools proxy. Requests are text frames {"id", "method",
// "params"}; the receive thread hands each reply to the caller waiting for its
// id and drops everything else (protocol events, replies nobody waits for).
//
// Threads: connect(), send() and its wrappers are called by the MCP server's
// request thread (one call at a time); one receive thread per connection
// reads the socket, answers pings and ends the connection at the peer's close
// frame, a protocol error or a message over the cap. disconnect() may run on
// any thread but the receive thread. Every failure throws MCPError::cdpFailed.
//
// Life: created not connected, connected by connect(), and done for good once
// the peer closes, a read fails or disconnect() runs; it is never reconnected.
// The destructor disconnects.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "halcyte/mcp/mcp_limits.h"

namespace halcyte {

struct CDPConnectionOptions {
  // Sent in the handshake as "Authorization: Bearer <token>" (the proxy
  // checks it and never passes it on to the guest).
  std::optional<std::string> token;
  std::chrono::milliseconds handshakeTimeLimit = mcp::kHandshakeTimeLimit;
  // How long send() waits for a reply when the caller names no limit.
  std::chrono::milliseconds sendTimeLimit = mcp::kDefaultSendTimeLimit;
  std::size_t maxMessage = mcp::kMaxWSMessage;
};

// A DevTools message as the receive thread reads it: the reply to request
// `id`, with the error's text or the result (an object, empty when the reply
// has none). An array or object nested kMaxCDPNesting deep makes the reply an
// error. None for a protocol event or what is not a JSON object with an
// integer "id".
struct CDPReply {
  std::int64_t id = 0;
  std::optional<std::string> error;
  nlohmann::json result;
};
std::optional<CDPReply> readCDPReply(const std::string& payload);

// The /json/list answer: `listed` when it is a list of objects (else it is
// asked for again), and then the first page target's id ("" when it has none)
// if that target has a string "webSocketDebuggerUrl".
struct CDPTargetList {
  bool listed = false;
  std::optional<std::string> pageID;
};
CDPTargetList readCDPTargetList(const std::optional<std::string>& body);

class CDPConnection {
 public:
  using Options = CDPConnectionOptions;

  explicit CDPConnection(std::string url, Options options = {});
  ~CDPConnection();
  CDPConnection(const CDPConnection&) = delete;
  CDPConnection& operator=(const CDPConnection&) = delete;

  // The opening handshake: the answer must begin "HTTP/1.1 101" and carry the
  // accept key of our key; bytes after its head are the first frame data.
  // Then the receive thread starts. Called once.
  void connect();

  // Sends the request and returns the reply's "result" object (an empty
  // object when it has none). Fails with the reply's error message, or when
  // the connection ends ("Connection closed"), is disconnected
  // ("Disconnected") or no reply comes within `timeLimit` (default: the
  // option's).
  nlohmann::json send(const std::string& method, const std::optional<nlohmann::json>& params = std::nullopt,
                      std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

  // Runtime.evaluate by value, awaiting promises: the value, or nothing when
  // it is undefined. A thrown exception fails with its description.
  std::optional<nlohmann::json> evaluate(const std::string& expression,
                                         std::optional<std::chrono::milliseconds> timeLimit = std::nullopt);

  // Returns when the page has loaded or `timeoutSeconds` have passed in the
  // page; its replies may take the page-wait margin longer. Swallows failures.
  void waitForLoad(double timeoutSeconds);

  // Ends the connection at once; waiting callers fail with "Disconnected".
  void disconnect();

  bool isConnected() const { return isConnected_.load(); }
  const std::string& url() const { return url_; }

  // The expression waitForLoad evaluates for a time-out in milliseconds.
  static std::string loadWaitExpression(std::int64_t timeoutMilliseconds);

 private:
  struct Reply {
    bool done = false;
    nlohmann::json result;
    std::optional<std::string> error;
  };

  void receiveLoop(std::string initialBytes);
  void handleMessage(const std::string& payload);
  bool writeFrame(std::uint8_t opcode, std::string_view payload, std::chrono::steady_clock::time_point deadline);
  void failPending(const std::string& message);

  const std::string url_;
  const Options options_;
  std::atomic<int> fd_{-1};
  std::atomic<bool> isConnected_{false};
  std::atomic<bool> disconnecting_{false};

  std::mutex lock_;  // nextId_ and pending_
  std::condition_variable replied_;
  std::int64_t nextId_ = 1;
  std::map<std::int64_t, std::shared_ptr<Reply>> pending_;

  std::mutex writeMutex_;      // frames from the caller and pongs from the receive thread
  std::mutex lifecycleMutex_;  // connect and disconnect
  std::thread receiver_;
};

}  // namespace halcyte
