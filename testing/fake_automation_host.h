/*
 * Fills the callback slots with lambdas that read and write one fake object's public fields: a
 * test sets the answers, runs the code under test, then inspects the records. Install captures the
 * object by pointer, so it must outlive the callbacks. Session checks consult the scripted session
 * list at call time, while DevTools and shell lookups depend only on the streams offered
 * beforehand. Those streams wait in per-session queues guarded by a mutex; the other fields, apart
 * from the atomic counter, have no lock.
 */
#pragma once

// The application's side of the automation server's callback slots, for
// tests: scripted sessions, profiles, app state and trace events; guest
// DevTools and shell streams offered as socketpairs whose far end the test
// plays; and a record of every call. Slots run on the main sequence.

#include <sys/socket.h>

#include <atomic>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/task.h"
#include "Platform/core/unique_fd.h"
#include "halcyte/automation/automation_callbacks.h"

namespace halcyte::testing {

class FakeAutomationHost {
 public:
  struct CreateCall {
    std::optional<std::string> profileName, profileID, url;
    bool restore = false;
  };
  struct WindowCall {
    std::string sessionID, action;
    std::int64_t width = 0, height = 0;
  };

  // Scripted answers.
  std::vector<AutomationSessionInfo> sessions;
  std::vector<AutomationProfileInfo> profiles;
  nlohmann::json appState = nlohmann::json::object();
  std::vector<nlohmann::json> traceEvents;
  // Starts as a failure, so a test that expects a session must set this first.
  AutomationCreation createResult = fail(std::string());  // what onCreateSession answers
  // True is not enough on its own: these slots also need the id to be in `sessions`.
  bool commandResult = true;                          // window, scroll and serial answers

  // Records.
  std::vector<CreateCall> creates;
  std::vector<std::string> destroyed, cleared, serialCommands;
  std::vector<WindowCall> windowCalls;
  std::vector<std::pair<double, double>> scrolls;
  std::map<std::string, std::string> lastTraceQuery;
  std::string lastTraceSession;
  int cdpLookups = 0, shellLookups = 0;
  // Goes up when the callback handed over with a DevTools connection runs; shell connections carry
  // an empty callback and leave it alone.
  std::atomic<int> clientActivity{0};

  // A guest DevTools stream for `sessionID`, handed out by the next lookup;
  // returns the guest's end.
  UniqueFd offerCDPStream(const std::string& sessionID) { return offer(cdpStreams_, sessionID); }
  UniqueFd offerShellStream(const std::string& sessionID) { return offer(shellStreams_, sessionID); }

  void install(AutomationCallbacks& callbacks) {
    callbacks.onCreateSession = [this](std::optional<std::string> name, std::optional<std::string> id,
                                       std::optional<std::string> url, bool restore) {
      return create(std::move(name), std::move(id), std::move(url), restore);
    };
    callbacks.onDestroySession = [this](std::string id) { return destroy(std::move(id)); };
    callbacks.onListSessions = [this] { return sessions; };
    callbacks.onListProfiles = [this] { return profiles; };
    callbacks.onGetAppState = [this] { return appState; };
    callbacks.onGetCDPConnection = [this](const std::string& id) -> std::optional<CDPProxyConnection> {
      // Counted before the queue is checked, so lookups that find no stream count too.
      ++cdpLookups;
      auto fd = take(cdpStreams_, id);
      if (!fd) return std::nullopt;
      // The raw descriptor comes with its shared owner, which keeps it open for as long as a copy
      // of the connection lives.
      return CDPProxyConnection{fd->get(), fd, [this] { ++clientActivity; }};
    };
    callbacks.onGetShellConnection = [this](const std::string& id) -> std::optional<ShellProxyConnection> {
      ++shellLookups;
      auto fd = take(shellStreams_, id);
      if (!fd) return std::nullopt;
      return ShellProxyConnection{fd->get(), fd, {}};
    };
    callbacks.onWindowCommand = [this](const std::string& id, const std::string& action, std::int64_t w,
                                       std::int64_t h) {
      windowCalls.push_back({id, action, w, h});
      return commandResult && known(id);
    };
    callbacks.onScrollInject = [this](const std::string& id, double dx, double dy) {
      scrolls.emplace_back(dx, dy);
      return commandResult && known(id);
    };
    callbacks.onSerialExec = [this](const std::string& id, const std::string& command) {
      serialCommands.push_back(command);
      return commandResult && known(id);
    };
    callbacks.onGetTrace = [this](const std::string& id, const std::map<std::string, std::string>& query) {
      lastTraceSession = id;
      lastTraceQuery = query;
      // Copies the events into the returned callable, so later changes to `traceEvents` or
      // `sessions` don't alter its result. An unknown session yields an empty list.
      return [events = known(id) ? traceEvents : std::vector<nlohmann::json>{}] { return events; };
    };
    callbacks.onClearTrace = [this](const std::string& id) {
      cleared.push_back(id);
      return known(id);
    };
  }

  bool known(const std::string& id) const {
    for (const auto& session : sessions)
      if (session.id == id) return true;
    return false;
  }

 private:
  using Streams = std::map<std::string, std::deque<std::shared_ptr<UniqueFd>>>;

  Task<AutomationCreation> create(std::optional<std::string> name, std::optional<std::string> id,
                                  std::optional<std::string> url, bool restore) {
    // Records the request whatever the answer will be, and adds nothing to `sessions`; a test that
    // wants the new session listed must add it.
    creates.push_back({std::move(name), std::move(id), std::move(url), restore});
    co_return createResult;
  }
  Task<bool> destroy(std::string id) {
    // Leaves `sessions` untouched, so destroying a listed session twice answers true both times.
    destroyed.push_back(id);
    co_return known(id);
  }

  UniqueFd offer(Streams& streams, const std::string& id) {
    int pair[2];
    // On failure nothing is queued and the caller gets an empty descriptor.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    std::lock_guard lock(mutex_);
    streams[id].push_back(std::make_shared<UniqueFd>(pair[0]));
    return UniqueFd(pair[1]);
  }
  // Hands out each stream once, oldest first: after two offers for one id, the first two lookups
  // succeed and a third gets null.
  std::shared_ptr<UniqueFd> take(Streams& streams, const std::string& id) {
    std::lock_guard lock(mutex_);
    auto it = streams.find(id);
    if (it == streams.end() || it->second.empty()) return nullptr;
    auto fd = it->second.front();
    it->second.pop_front();
    return fd;
  }

  std::mutex mutex_;
  Streams cdpStreams_, shellStreams_;
};

}  // namespace halcyte::testing
