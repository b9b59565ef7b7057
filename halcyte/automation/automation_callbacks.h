#pragma once

// The callback slots through which the automation server reaches the
// application. The server never touches application state itself. Every slot
// runs on the main sequence (the connection's worker waits for it); an unset
// slot means the default given beside it. Slots are filled after the server
// is built and before start(), and never changed while it runs.

#include <cstdint>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/task.h"
#include "halcyte/automation/automation_records.h"

namespace halcyte {

// A new session, or why none was made: a short user-facing cause, the text
// of the application's log line (an empty text when there is none to give).
using AutomationCreation = Result<AutomationSessionInfo, std::string>;

struct AutomationCallbacks {
  // Profile name, profile id, initial URL, restore previous tabs. Spawned on
  // the main sequence; the worker waits for the session (unset: none).
  std::function<Task<AutomationCreation>(std::optional<std::string> profileName, std::optional<std::string> profileID,
                                         std::optional<std::string> url, bool restore)>
      onCreateSession;
  // Closes the session with exactly this id; true when one was closed (unset: false).
  std::function<Task<bool>(std::string sessionID)> onDestroySession;
  // One record per open session (unset: empty).
  std::function<std::vector<AutomationSessionInfo>()> onListSessions;
  // Unset: empty.
  std::function<std::vector<AutomationProfileInfo>()> onListProfiles;
  // A fresh guest DevTools stream for the session, or none (unset: none).
  std::function<std::optional<CDPProxyConnection>(const std::string& sessionID)> onGetCDPConnection;
  // A fresh guest shell stream for the session, or none (unset: none).
  std::function<std::optional<ShellProxyConnection>(const std::string& sessionID)> onGetShellConnection;
  // A JSON object (unset: empty object).
  std::function<nlohmann::json()> onGetAppState;
  // Session id, action, width, height (unset: false).
  std::function<bool(const std::string& sessionID, const std::string& action, std::int64_t width,
                     std::int64_t height)>
      onWindowCommand;
  // Session id, dx, dy (unset: false).
  std::function<bool(const std::string& sessionID, double dx, double dy)> onScrollInject;
  // Session id, command line for the serial console (unset: false).
  std::function<bool(const std::string& sessionID, const std::string& command)> onSerialExec;
  // Session id, query; on the main sequence, the work that reads one JSON
  // object per matching trace event, which the route then runs on its own
  // thread, so that a long trace is never read on the main sequence (unset
  // or empty: no events).
  using TraceQuery = std::function<std::vector<nlohmann::json>()>;
  std::function<TraceQuery(const std::string& sessionID, const std::map<std::string, std::string>& query)>
      onGetTrace;
  // Deletes the session's stored trace; true when the session exists (unset: false).
  std::function<bool(const std::string& sessionID)> onClearTrace;
};

}  // namespace halcyte
