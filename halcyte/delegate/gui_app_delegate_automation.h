#pragma once

// The delegate's automation side, shared by gui_app_delegate_automation*.cpp:
// how the callbacks find sessions and what they answer. Main sequence only.

#include <QMainWindow>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "halcyte/delegate/gui_app_delegate.h"

namespace halcyte {

struct GUIAppDelegate::AutomationHost {
  // "fullscreen" raises and activates the window, then goes full screen this much later.
  static constexpr MainExecutor::Duration kFullScreenDelay = std::chrono::milliseconds(400);
  // "resize" needs both sizes above this; sizes beyond the largest a window
  // may have are taken as that.
  static constexpr std::int64_t kMinimumResize = 100;
  static constexpr std::int64_t kMaximumResize = QWIDGETSIZE_MAX;
  // Where a scroll lands when the scroll bridge offers no point of its own.
  static constexpr std::pair<double, double> kDefaultScrollPoint{400, 300};

  // The session's id in the API: its UUID in upper case.
  static std::string sessionIDText(const BrowserSession& session);
  // The first open session (closing ones included) whose id text is exactly `sessionID`.
  static std::shared_ptr<BrowserSession> findExact(const GUIAppDelegate& delegate, const std::string& sessionID);
  // The same, with letter case ignored.
  static std::shared_ptr<BrowserSession> findIgnoringCase(const GUIAppDelegate& delegate, const std::string& sessionID);
  // "ws://<bind address>:<port>/cdp/<session id>"; none without a server.
  static std::optional<std::string> proxyURL(const GUIAppDelegate& delegate, const BrowserSession& session);
  static AutomationSessionInfo sessionInfo(const BrowserSession& session, std::string cdpURL);

  static std::vector<AutomationSessionInfo> listSessions(const GUIAppDelegate& delegate);
  static std::vector<AutomationProfileInfo> listProfiles(const GUIAppDelegate& delegate);
  static std::optional<CDPProxyConnection> cdpConnection(GUIAppDelegate& delegate, const std::string& sessionID);
  static std::optional<ShellProxyConnection> shellConnection(GUIAppDelegate& delegate, const std::string& sessionID);
  static AutomationCallbacks::TraceQuery trace(const GUIAppDelegate& delegate, const std::string& sessionID,
                                               const std::map<std::string, std::string>& query);
  static bool clearTrace(const GUIAppDelegate& delegate, const std::string& sessionID);
  static bool windowCommand(GUIAppDelegate& delegate, const std::string& sessionID, const std::string& action,
                            std::int64_t width, std::int64_t height);
  static bool scroll(const GUIAppDelegate& delegate, const std::string& sessionID, double dx, double dy);
  static bool serial(const GUIAppDelegate& delegate, const std::string& sessionID, const std::string& command);
  static nlohmann::json appState(const GUIAppDelegate& delegate);

  // Session creation and teardown; each holds the delegate weakly across its waits.
  static Task<AutomationCreation> createSession(std::weak_ptr<GUIAppDelegate> weak,
                                                std::optional<std::string> profileName,
                                                std::optional<std::string> profileID, std::optional<std::string> url,
                                                bool restore);
  static Task<bool> destroySession(std::weak_ptr<GUIAppDelegate> weak, std::string sessionID);
  // The browser endpoint behind the session's proxy URL, looked up on a
  // thread of its own; `baseURL` when the guest does not tell it in time.
  static Task<std::string> browserEndpoint(MainExecutor& executor, CDPConnectionPool& pool, std::string baseURL);
};

}  // namespace halcyte
