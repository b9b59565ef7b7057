#pragma once

// The records the application hands to the automation server for listings
// and new sessions, and the guest streams it hands over for one DevTools
// proxy exchange or one shell exec exchange.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace halcyte {

struct AutomationSessionInfo {
  std::string id;  // the session's UUID in upper case
  std::string profileName;
  std::optional<std::string> profileID;
  std::string cdpURL;  // the WebSocket URL of the session's DevTools endpoint through the proxy
  // A creation that handed back an open window of a persistent profile
  // instead of a new one: a client that closes the sessions it made must not
  // close this one.
  bool reused = false;

  // {"id", "profileName", "webSocketDebuggerUrl"}, "profileId" only when the
  // session has a profile id (absent, not null, otherwise), and "reused": true
  // only for a reused window.
  nlohmann::json toDict() const;
};

struct AutomationProfileInfo {
  std::string id;
  std::string name;
  bool isPersistent = false;
  std::optional<std::string> color;

  // {"id", "name", "isPersistent"} and "color" only when present.
  nlohmann::json toDict() const;
};

// One guest stream to a session's browser DevTools endpoint, now owned by the
// server for one exchange. `conn` owns `fd`: releasing the last hold closes
// the stream. `onClientActivity` may be called from any thread.
struct CDPProxyConnection {
  int fd = -1;
  std::shared_ptr<void> conn;
  std::function<void()> onClientActivity;
};

// One guest stream to a session's shell agent, for one exec exchange. The
// exec route never calls `onClientActivity`.
struct ShellProxyConnection {
  int fd = -1;
  std::shared_ptr<void> conn;
  std::function<void()> onClientActivity;
};

}  // namespace halcyte
