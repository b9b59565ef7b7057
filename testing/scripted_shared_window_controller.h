#pragma once

// A guest shared-window controller for tests and benchmarks: it accepts host
// connections (through FakeSocketDevice, or as the guest end of hybrid vsock
// in a directory), reads one request line per connection and answers one
// reply line. By default it models the guest browser's windows and outputs
// (list, attachPrimary, create, detach, resize, close, focus, shutdown); a
// script can take over any request and shape the reply's bytes: split into
// 1-byte writes, followed by extra bytes, stalled before the line feed, or
// the connection closed.
//
// Thread-safe: each connection is served on a thread of its own; the
// destructor releases stalled replies and joins every thread.

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/core/unique_fd.h"
#include "testing/fake_socket_device.h"

namespace halcyte::testing {

class ScriptedSharedWindowController {
 public:
  using json = nlohmann::json;
  static constexpr std::uint32_t port = 5832;

  // How one reply goes out.
  struct Reply {
    std::string bytes;               // written as given (include the line feed)
    bool oneByteWrites = false;      // one send() per byte
    bool stallAfterWrite = false;    // keep the connection open until released
    bool closeWithoutReply = false;  // close as soon as the request is read
  };

  struct Window {
    std::int64_t windowId = 0;
    std::optional<std::int64_t> scanout;
    std::vector<std::string> targetIds;
  };

  // The guest's state; tests change it through state().
  struct Model {
    std::string epoch = "epoch-1";
    std::vector<Window> windows;
    std::vector<std::pair<std::int64_t, std::string>> outputs;
    std::int64_t shutdownProtocolVersion = 1;
    std::int64_t tabDetachProtocolVersion = 1;
    std::optional<std::int64_t> rootPixelLimit;  // none: echo the request's
    std::int64_t nextWindowId = 100;
    // Commands refused with "ok" false and this "error" text, once each time listed.
    std::map<std::string, std::vector<std::string>> refusals;
    json browserExit = {{"exitCode", 0}, {"signal", nullptr}};
    bool exited = true;
  };

  ScriptedSharedWindowController() = default;
  ~ScriptedSharedWindowController() { stopServing(); }
  ScriptedSharedWindowController(const ScriptedSharedWindowController&) = delete;
  ScriptedSharedWindowController& operator=(const ScriptedSharedWindowController&) = delete;

  // Takes the host's connections to port 5832 of a fake socket device.
  void attach(FakeSocketDevice& device) {
    device.guestListens(port, [this](UniqueFd connection) { serve(std::move(connection)); });
  }

  // Plays the guest end of hybrid vsock: listens on <directory>/vsock and
  // answers "CONNECT 5832" with "OK 5832".
  void listenHybrid(const std::filesystem::path& directory);

  // A script answers a request itself (return a reply) or leaves it to the
  // model (return none). Runs on the serving thread.
  void setScript(std::function<std::optional<Reply>(const json& request, const std::string& line)> script) {
    std::lock_guard lock(mutex_);
    script_ = std::move(script);
  }

  // The model's reply object for `request`, with "id", "ok" and "epoch".
  json modelReply(const json& request);

  template <class F>
  auto withModel(F&& body) {
    std::lock_guard lock(mutex_);
    return body(model_);
  }

  // Every request line received, in order, and their commands.
  std::vector<std::string> lines() const {
    std::lock_guard lock(mutex_);
    return lines_;
  }
  std::vector<json> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }
  std::vector<std::string> commands() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& r : requests_) names.push_back(r.value("cmd", ""));
    return names;
  }
  void clearLog() {
    std::lock_guard lock(mutex_);
    lines_.clear();
    requests_.clear();
  }
  std::size_t connectionCount() const {
    std::lock_guard lock(mutex_);
    return connections_;
  }

  // Ends stalled replies (their connections close).
  void releaseStalls() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

  // Stops accepting and joins every serving thread.
  void stopServing();

 private:
  void serve(UniqueFd connection);
  void serveConnection(UniqueFd connection);

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  Model model_;
  std::function<std::optional<Reply>(const json&, const std::string&)> script_;
  std::vector<std::string> lines_;
  std::vector<json> requests_;
  std::size_t connections_ = 0;
  bool released_ = false;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
  UniqueFd hybridListener_;
  std::thread acceptThread_;
  std::filesystem::path hybridPath_;
};

}  // namespace halcyte::testing
