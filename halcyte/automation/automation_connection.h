#pragma once

// One accepted automation connection, served on its own thread: read one
// request (with a receive time limit), parse, admit, authenticate, then route
// it, proxy it to a guest's DevTools endpoint, or run a guest shell command.
// Every path ends with the socket closed (by the destructor). Internal to the
// server.

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "Platform/core/task.h"
#include "Platform/core/unique_fd.h"
#include "halcyte/automation/automation_request.h"
#include "halcyte/automation/automation_server.h"

namespace halcyte {

struct AutomationServer::Shared {
  Shared(MainExecutor& executor, std::string token, AutomationServerOptions options)
      : executor(executor), token(std::move(token)), debugEnabled(options.debugEnabled),
        limits(std::move(options.limits)) {}

  MainExecutor& executor;
  AutomationCallbacks callbacks;
  const std::string token;
  const bool debugEnabled;
  const automation::AutomationLimits limits;
  std::atomic<std::size_t> connections{0};

  // Accepted sockets waiting for a connection thread, and the threads idle
  // between connections (kept for a while, so that a burst of short requests
  // does not start a thread per request).
  struct Accepted {
    int fd;
    bool peerIsOwnUser;  // on this machine and of the application's user: no token needed
  };
  std::mutex workMutex;
  std::condition_variable workReady;
  std::deque<Accepted> pending;
  std::size_t waitingWorkers = 0;
  bool closing = false;  // stop(): idle threads leave
};

// Runs `task` to its end on the main sequence and hands its value (or
// `fallback`, when it throws) to `promise`.
template <class T>
detail::Detached deliverTaskValue(Task<T> task, std::shared_ptr<std::promise<T>> promise, T fallback) {
  try {
    promise->set_value(co_await std::move(task));
  } catch (...) {
    promise->set_value(std::move(fallback));
  }
}

class AutomationConnection {
 public:
  AutomationConnection(std::shared_ptr<AutomationServer::Shared> shared, UniqueFd socket, bool peerIsOwnUser)
      : shared_(std::move(shared)), socket_(std::move(socket)), peerIsOwnUser_(peerIsOwnUser) {}

  void run();

 private:
  // Writes one complete answer: pretty-printed JSON (keys sorted), or an
  // empty body when the value cannot be serialised.
  void sendResponse(int status, const nlohmann::json& body);
  void sendError(int status, const std::string& text) { sendResponse(status, {{"error", text}}); }

  void route(const AutomationRequest& request);
  void createSession(const AutomationRequest& request);
  void destroySession(const std::string& sessionID);
  void execute(const std::string& sessionID, const AutomationRequest& request);
  void handleCDPProxy(const AutomationRequest& request);

  // Runs `work` on the main sequence and waits for its result; `fallback`
  // when it throws.
  template <class T, class Work>
  T onMain(Work work, T fallback) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    shared_->executor.post([promise, work = std::move(work), fallback]() mutable {
      try {
        promise->set_value(work());
      } catch (...) {
        promise->set_value(std::move(fallback));
      }
    });
    return result.get();
  }

  // Spawns the task `start` makes on the main sequence and waits for its value.
  template <class T, class Start>
  T awaitOnMain(Start start, T fallback) {
    auto promise = std::make_shared<std::promise<T>>();
    auto result = promise->get_future();
    shared_->executor.post([promise, start = std::move(start), fallback]() mutable {
      try {
        Task<T> task = start();
        deliverTaskValue<T>(std::move(task), promise, fallback);
      } catch (...) {
        promise->set_value(std::move(fallback));
      }
    });
    return result.get();
  }

  // Asks `lookup` on the main sequence up to the attempt limit, pausing
  // between failed attempts on this thread.
  template <class Connection, class Lookup>
  std::optional<Connection> obtainConnection(Lookup lookup) {
    for (int attempt = 0; attempt < shared_->limits.connectionAttempts; ++attempt) {
      if (attempt > 0) std::this_thread::sleep_for(shared_->limits.connectionRetryPause);
      auto connection = onMain<std::optional<Connection>>(lookup, std::nullopt);
      if (connection && connection->fd >= 0) return connection;
    }
    return std::nullopt;
  }

  std::shared_ptr<AutomationServer::Shared> shared_;
  UniqueFd socket_;
  bool peerIsOwnUser_;
};

}  // namespace halcyte
