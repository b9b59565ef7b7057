#pragma once

// The automation HTTP/1.1 server: one listening IPv4 socket, one request per
// connection, a JSON answer the server writes itself, and the connection
// closed after it. Paths under "/cdp/<session id>" reach the session's guest
// DevTools endpoint (devtools_proxy.h); the debug exec route runs one guest
// shell command (shell_exec_channel.h). Everything the server knows of the
// application comes through its callback slots (automation_callbacks.h).
//
// Sequences: start() and stop() run on the main sequence. Connections are
// accepted on the queue "io.halcyte.automation"; each is served on a thread
// of its own for as long as it lasts (a DevTools pump blocks for the life of
// its WebSocket), at most kMaxConnections at once; a thread that is done waits
// a while for the next connection. Slots run on the main sequence while the
// connection's thread waits for their result.
//
// Peers: a loopback peer is served as it is. Any other peer (the user may bind
// 0.0.0.0) must send "Authorization: Bearer <token>" with the install's API
// token on every request, else it is answered 401. Requests that carry an
// Origin header or a Host other than an IP literal or localhost are refused
// with 403, whoever sends them.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/core/log.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/worker_pool.h"
#include "halcyte/automation/automation_callbacks.h"
#include "halcyte/automation/automation_limits.h"

namespace halcyte {

struct AutomationServerOptions {
  // Opens the debug routes (exec, window, scroll, serial, app state).
  bool debugEnabled = environmentSwitch("HALCYTE_DEBUG_VUDORE");
  automation::AutomationLimits limits;
};

class AutomationServer {
 public:
  // Binds `bindAddress` (dotted-decimal IPv4) and `port` as given: 0 picks a
  // free port. `token` is the install's API token (automation_token.h).
  AutomationServer(std::uint16_t port, std::string bindAddress, std::string token, MainExecutor& executor,
                   AutomationServerOptions options = {}, WorkerPool& pool = WorkerPool::shared());
  ~AutomationServer();  // stop()
  AutomationServer(const AutomationServer&) = delete;
  AutomationServer& operator=(const AutomationServer&) = delete;

  // Filled before start() and left alone afterwards.
  AutomationCallbacks& callbacks();

  // Opens, binds and listens (backlog 32, SO_REUSEADDR only, so a second live
  // server cannot share the port), then accepts. A failure is logged and
  // leaves the server stopped; nothing is thrown. Started once per object.
  void start();
  // Stops accepting and closes the listening socket, so the port is free when
  // it returns; logs "[AutomationServer] stopped". Connections already
  // accepted run to their end.
  void stop();

  bool listening() const { return listening_; }
  std::uint16_t port() const { return port_; }
  // The port actually bound (the one picked when `port` is 0); 0 when stopped.
  std::uint16_t boundPort() const { return boundPort_; }
  const std::string& bindAddress() const { return bindAddress_; }
  bool debugEnabled() const;
  // Connections accepted and not yet closed.
  std::size_t activeConnections() const;

  struct Shared;     // what connection threads share with the server
  struct Listener;   // the acceptor and its retry timer, on the queue

 private:
  std::uint16_t port_;
  std::string bindAddress_;
  std::shared_ptr<Shared> shared_;
  SerialQueue queue_;
  std::shared_ptr<Listener> listener_;
  bool listening_ = false;
  bool started_ = false;
  std::uint16_t boundPort_ = 0;
};

}  // namespace halcyte
