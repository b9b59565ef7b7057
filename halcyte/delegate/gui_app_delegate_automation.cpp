// The application's side of the automation API: the callbacks installed into
// each new automation server. They find sessions and profiles, list them,
// hand out guest DevTools and shell streams, answer trace queries, drive the
// session windows and report the application state. Session creation is in
// gui_app_delegate_automation_create.cpp.
//
// Every callback runs on the main sequence (the server's connection thread
// waits for it) and holds the delegate weakly: once the delegate is gone it
// answers the slot's empty value.

#include "halcyte/delegate/gui_app_delegate_automation.h"

#include <QMainWindow>
#include <QPointer>
#include <QString>
#include <algorithm>

#include "SandboxEngine/trace/trace_bridge.h"
#include "SandboxEngine/vm/shell_bridge.h"
#include "SandboxEngine/vm/vm_auto_suspend.h"
#include "halcyte/automation/automation_server.h"
#include "halcyte/automation/automation_session_bridges.h"
#include "halcyte/automation/automation_trace_query.h"

namespace halcyte {

namespace {

// Both strings are read as UTF-8 and compared by QString, so case is ignored for letters beyond
// ASCII too and no locale takes part.
bool equalIgnoringCase(const std::string& a, const std::string& b) {
  return QString::fromStdString(a).compare(QString::fromStdString(b), Qt::CaseInsensitive) == 0;
}

// The record that owns one dequeued guest stream: releasing its last hold
// closes the stream. Client activity wakes the VM if its idle monitor paused
// it, on the main sequence; a monitor that is gone by then is left alone.
template <class Record>
Record proxyRecord(UniqueFd stream, const std::shared_ptr<VMAutoSuspend>& monitor, MainExecutor& executor) {
  // The descriptor moves into a shared holder because the record carries both a plain number and
  // the hold that keeps it open. The number in fd is valid only while some copy of conn exists, so
  // code that keeps fd must keep conn as well.
  auto owned = std::make_shared<UniqueFd>(std::move(stream));
  // A record can outlive its session, and a strong pointer here would keep the monitor alive for
  // as long as a client stays connected. A null monitor gives an empty weak pointer, and the
  // activity callback then posts a task that does nothing.
  std::weak_ptr<VMAutoSuspend> weakMonitor = monitor;
  Record record;
  record.fd = owned->get();
  record.conn = owned;
  // The executor is captured by reference, so it must outlive every copy of this callback.
  record.onClientActivity = [weakMonitor, &executor] {
    // The weak pointer is locked inside the posted task, not by the caller, so the monitor is
    // neither used nor kept alive on the thread that reports the activity.
    executor.post([weakMonitor] {
      if (auto alive = weakMonitor.lock()) alive->resumeForAPIRequest();
    });
  };
  return record;
}

}  // namespace

// ---- Finding sessions ----

std::string GUIAppDelegate::AutomationHost::sessionIDText(const BrowserSession& session) {
  // This is the one text form of an id: the lists, the proxy URL and both lookups use it, so an id
  // taken from a listing matches in findExact unchanged.
  return session.id().string();
}

// Matches the id letter for letter and returns a shared pointer, which keeps the session alive
// while the calling callback works on it. Sessions that are closing are found too; null means that
// no session has this id. The stream and trace callbacks use this lookup.
std::shared_ptr<BrowserSession> GUIAppDelegate::AutomationHost::findExact(const GUIAppDelegate& delegate,
                                                                          const std::string& sessionID) {
  for (const auto& session : delegate.sessions_)
    if (sessionIDText(*session) == sessionID) return session;
  return nullptr;
}

// The window, scroll and serial callbacks look sessions up here, so they accept an id in either
// case. The first match in session order wins.
std::shared_ptr<BrowserSession> GUIAppDelegate::AutomationHost::findIgnoringCase(const GUIAppDelegate& delegate,
                                                                                 const std::string& sessionID) {
  for (const auto& session : delegate.sessions_)
    if (equalIgnoringCase(sessionIDText(*session), sessionID)) return session;
  return nullptr;
}

std::optional<std::string> GUIAppDelegate::AutomationHost::proxyURL(const GUIAppDelegate& delegate,
                                                                    const BrowserSession& session) {
  AutomationServer* server = delegate.automationServer();
  if (!server) return std::nullopt;
  // A server asked for port 0 listens on the port it was given.
  std::uint16_t port = server->boundPort() != 0 ? server->boundPort() : server->port();
  return "ws://" + server->bindAddress() + ":" + std::to_string(port) + "/cdp/" + sessionIDText(session);
}

AutomationSessionInfo GUIAppDelegate::AutomationHost::sessionInfo(const BrowserSession& session, std::string cdpURL) {
  AutomationSessionInfo info;
  info.id = sessionIDText(session);
  info.profileName = session.profile() ? session.profile()->name : "Anonymous";
  // Without a profile the id keeps its default value. The name alone can't tell the two cases
  // apart, since a profile could itself be called "Anonymous".
  if (session.profile()) info.profileID = session.profile()->id().string();
  info.cdpURL = std::move(cdpURL);
  return info;
}

// ---- The callbacks ----

std::vector<AutomationSessionInfo> GUIAppDelegate::AutomationHost::listSessions(const GUIAppDelegate& delegate) {
  std::vector<AutomationSessionInfo> list;
  for (const auto& session : delegate.sessions_) {
    // A session is listed only when it can be driven: it isn't closing and its DevTools bridge
    // exists.
    if (session->closing() || !session->cdpBridge()) continue;
    auto url = proxyURL(delegate, *session);
    // With no server the session is still listed, with an empty URL.
    list.push_back(sessionInfo(*session, url.value_or("")));
  }
  return list;
}

std::vector<AutomationProfileInfo> GUIAppDelegate::AutomationHost::listProfiles(const GUIAppDelegate& delegate) {
  std::vector<AutomationProfileInfo> list;
  for (const auto& profile : delegate.state_->profileManager().allProfiles()) {
    // Profiles that don't allow automation are left out of this list altogether.
    if (!profile.settings.allowAutomation) continue;
    AutomationProfileInfo info{profile.id().string(), profile.name, profile.settings.persistent, std::nullopt};
    if (profile.color) info.color = std::string(rawValue(*profile.color));
    list.push_back(std::move(info));
  }
  return list;
}

// Takes one waiting guest stream from the session's bridge and moves it into a record, so the
// caller becomes its owner. No value comes back for an unknown session, for a missing bridge and
// for a bridge with nothing waiting; the caller can't tell these apart.
std::optional<CDPProxyConnection> GUIAppDelegate::AutomationHost::cdpConnection(GUIAppDelegate& delegate,
                                                                                const std::string& sessionID) {
  auto session = findExact(delegate, sessionID);
  if (!session) return std::nullopt;
  auto monitor = session->autoSuspend();
  // The wake comes before the bridge is checked, so a poll that ends without a stream has still
  // resumed the VM.
  if (monitor) monitor->resumeForAPIRequest();  // every poll wakes a paused VM
  auto* bridge = session->cdpBridge();
  if (!bridge) return std::nullopt;
  auto stream = bridge->dequeueConnection();
  // Two cases count as nothing waiting: no stream at all, and a stream whose descriptor isn't
  // valid.
  if (!stream || !stream->valid()) return std::nullopt;
  return proxyRecord<CDPProxyConnection>(std::move(*stream), monitor, delegate.env_.executor);
}

// Follows the same steps as cdpConnection, in the same order, but takes the stream from the shell
// bridge. Changes to the waking or the checks usually belong in both.
std::optional<ShellProxyConnection> GUIAppDelegate::AutomationHost::shellConnection(GUIAppDelegate& delegate,
                                                                                    const std::string& sessionID) {
  auto session = findExact(delegate, sessionID);
  if (!session) return std::nullopt;
  auto monitor = session->autoSuspend();
  if (monitor) monitor->resumeForAPIRequest();
  auto* bridge = session->shellBridge();
  if (!bridge) return std::nullopt;
  auto stream = bridge->dequeueConnection();
  if (!stream || !stream->valid()) return std::nullopt;
  return proxyRecord<ShellProxyConnection>(std::move(*stream), monitor, delegate.env_.executor);
}

// Works in two stages: the session and its store are found now, and the result is a function that
// yields the events when called. An unknown session or one without a trace bridge gives an empty
// TraceQuery, which must be tested before it is called.
AutomationCallbacks::TraceQuery GUIAppDelegate::AutomationHost::trace(const GUIAppDelegate& delegate,
                                                                      const std::string& sessionID,
                                                                      const std::map<std::string, std::string>& query) {
  auto session = findExact(delegate, sessionID);
  TraceBridge* bridge = session ? session->traceBridge() : nullptr;
  if (!bridge) return {};
  // This reference is good only while the session lives, so the returned functions must not
  // capture it.
  TraceStore& store = bridge->store();
  // The query is copied because this may run after the caller's map is gone. The store is a
  // parameter so that the same selection serves both the live store and a separate reader. A store
  // with no events uses 0.0 as its base time.
  auto select = [query](TraceStore& source) {
    // "timeFrom" and "timeTo" count from the first stored event.
    auto baseTime = [&source] { return source.firstTimestamp().value_or(0.0); };
    std::vector<nlohmann::json> events;
    for (const auto& event : source.queryEvents(automation::traceFilterFromQuery(query, baseTime)))
      events.push_back(automation::traceEventObject(event));
    return events;
  };
  // A store kept in memory has no file for another connection: it is read
  // here. A file is read on the route's thread through a connection of its
  // own, which sees the events committed when it reads.
  if (store.inMemory() || store.databaseURL().empty()) {
    // The capture runs the selection at once, while the session is held. The returned function
    // only hands out that snapshot, so calling it again gives the same events.
    return [events = select(store)] { return events; };
  }
  // Only copies are captured, the selection and the database location, so this function still
  // works after the session has gone.
  return [select, database = store.databaseURL()] {
    auto reader = TraceStore::reader(database);
    // A database that can't be opened gives an empty list, the same answer as a query that matches
    // nothing.
    return reader->isOpen() ? select(*reader) : std::vector<nlohmann::json>{};
  };
}

// False means only that the session is unknown. A session without a trace bridge has nothing to
// clear and still answers true.
bool GUIAppDelegate::AutomationHost::clearTrace(const GUIAppDelegate& delegate, const std::string& sessionID) {
  auto session = findExact(delegate, sessionID);
  if (!session) return false;
  if (TraceBridge* bridge = session->traceBridge()) bridge->clearTrace();
  return true;
}

// Width and height matter only to "resize". False stands for an unknown session, a session without
// a window, an unknown action or a refused size; true means the command was accepted, not that the
// window has finished changing.
bool GUIAppDelegate::AutomationHost::windowCommand(GUIAppDelegate& delegate, const std::string& sessionID,
                                                   const std::string& action, std::int64_t width,
                                                   std::int64_t height) {
  auto session = findIgnoringCase(delegate, sessionID);
  if (!session) return false;
  QMainWindow* window = session->window();
  if (!window) return false;
  if (action == "fullscreen") {
    window->show();
    window->raise();
    window->activateWindow();
    // The window manager settles the activation first; the window may be gone by then.
    QPointer<QMainWindow> weakWindow(window);
    // The switch happens after this callback has returned, so the true below only says that it is
    // scheduled.
    delegate.env_.executor.startTimer(kFullScreenDelay, [weakWindow] {
      // A window closed meanwhile (the session was torn down) stays closed.
      if (weakWindow && weakWindow->isVisible() && !weakWindow->isFullScreen()) weakWindow->showFullScreen();
    });
    return true;
  }
  if (action == "exit-fullscreen") {
    // Asking to leave full screen when the window isn't in it changes nothing and still succeeds.
    if (window->isFullScreen()) window->showNormal();
    return true;
  }
  if (action == "zoom") {
    // The command is a toggle: a second "zoom" brings a maximized window back to its normal size.
    if (window->isMaximized())
      window->showNormal();
    else
      window->showMaximized();
    return true;
  }
  if (action == "resize") {
    // The minimum itself is refused, so both sides must be larger than it. Sizes that are too
    // large are cut to the maximum instead of being refused.
    if (width <= kMinimumResize || height <= kMinimumResize) return false;
    // The limit is applied in 64 bits, before the cast, so a huge request can't wrap around when
    // it becomes an int.
    const int w = static_cast<int>(std::min<std::int64_t>(width, kMaximumResize));
    const int h = static_cast<int>(std::min<std::int64_t>(height, kMaximumResize));
    // The frame keeps its left edge and its bottom edge: the top moves.
    QRect frame = window->frameGeometry(), inner = window->geometry();
    // The requested size is that of the frame, while setGeometry takes the area inside it, so the
    // decorations are measured and subtracted. Take a frame at (100, 50) of 800x630 with an inner
    // area at (100, 80) of 800x600: top is 30 and extraHeight is 30. A request for 1000x500 puts
    // frameTop at 50 + 630 - 500 = 180 and the inner area at (100, 210) with 1000x470, so the
    // bottom edge stays at 680.
    const int left = inner.x() - frame.x(), top = inner.y() - frame.y();
    const int extraWidth = frame.width() - inner.width(), extraHeight = frame.height() - inner.height();
    const int frameTop = frame.y() + frame.height() - h;
    // The floor of 1 keeps the inner size positive even if the decorations take up the whole
    // requested size.
    window->setGeometry(frame.x() + left, frameTop + top, std::max(1, w - extraWidth), std::max(1, h - extraHeight));
    window->update();
    return true;
  }
  return false;
}

bool GUIAppDelegate::AutomationHost::scroll(const GUIAppDelegate& delegate, const std::string& sessionID, double dx,
                                            double dy) {
  auto session = findIgnoringCase(delegate, sessionID);
  if (!session) return false;
  ScrollInjector* bridge = session->scrollBridge();
  // A bridge that exists but can't send yet is reported as a failure, so true means that the event
  // was passed to the bridge.
  if (!bridge || !bridge->canSend()) return false;
  // The bridge's own point is preferred; the constant serves only when it has none to offer.
  auto point = bridge->defaultPoint().value_or(kDefaultScrollPoint);
  bridge->sendScroll(dx, dy, point.first, point.second, false, false, false);
  return true;
}

bool GUIAppDelegate::AutomationHost::serial(const GUIAppDelegate& delegate, const std::string& sessionID,
                                            const std::string& command) {
  auto session = findIgnoringCase(delegate, sessionID);
  // An unknown session and a failed write both answer false.
  return session && session->serialWrite(command);
}

nlohmann::json GUIAppDelegate::AutomationHost::appState(const GUIAppDelegate& delegate) {
  const AppState& state = *delegate.state_;
  // Started as an array so that a state without sessions reports [] and not null; the same goes
  // for the profiles.
  nlohmann::json sessions = nlohmann::json::array();
  for (const auto& session : delegate.sessions_) {
    // Unlike listSessions, this keeps sessions that have no DevTools bridge and reports the lack
    // in "hasCDP".
    if (session->closing()) continue;
    sessions.push_back({{"id", sessionIDText(*session)},
                        {"profile", session->profile() ? session->profile()->name : "Anonymous"},
                        {"hasCDP", session->cdpBridge() != nullptr},
                        {"hasShell", session->shellBridge() != nullptr}});
  }
  nlohmann::json profiles = nlohmann::json::array();
  for (const auto& profile : state.profileManager().allProfiles())
    profiles.push_back({{"id", profile.id().string()}, {"name", profile.name}});
  // The pool may be absent, in which case the base image is reported as missing. "sessionCount" is
  // read from the application state, not counted from the list built above, which leaves out
  // closing sessions.
  return {{"phase", state.phase().text()},
          {"poolReady", state.poolReady()},
          {"sessionCount", state.sessionCount()},
          {"baseImageExists", state.pool() ? state.pool()->baseImageExists() : false},
          {"sessions", std::move(sessions)},
          {"profiles", std::move(profiles)},
          {"debugEnabled", true}};
}

// ---- Installing them ----

void GUIAppDelegate::installAutomationCallbacks(AutomationCallbacks& callbacks) {
  // The delegate must already be owned by a shared pointer when this runs. Called from its
  // constructor, for example, the weak pointer would be empty and each callback would answer as if
  // the delegate were gone.
  std::weak_ptr<GUIAppDelegate> weak = weak_from_this();
  // Creating and destroying receive the weak pointer itself, so these two lambdas don't hold the
  // delegate during the call. The others lock it first and so keep it alive until they return.
  callbacks.onCreateSession = [weak](std::optional<std::string> name, std::optional<std::string> id,
                                     std::optional<std::string> url, bool restore) {
    return AutomationHost::createSession(weak, std::move(name), std::move(id), std::move(url), restore);
  };
  callbacks.onDestroySession = [weak](std::string id) { return AutomationHost::destroySession(weak, std::move(id)); };
  callbacks.onListSessions = [weak] {
    auto self = weak.lock();
    return self ? AutomationHost::listSessions(*self) : std::vector<AutomationSessionInfo>{};
  };
  callbacks.onListProfiles = [weak] {
    auto self = weak.lock();
    return self ? AutomationHost::listProfiles(*self) : std::vector<AutomationProfileInfo>{};
  };
  callbacks.onGetCDPConnection = [weak](const std::string& id) -> std::optional<CDPProxyConnection> {
    auto self = weak.lock();
    return self ? AutomationHost::cdpConnection(*self, id) : std::nullopt;
  };
  callbacks.onGetShellConnection = [weak](const std::string& id) -> std::optional<ShellProxyConnection> {
    auto self = weak.lock();
    return self ? AutomationHost::shellConnection(*self, id) : std::nullopt;
  };
  callbacks.onGetAppState = [weak] {
    auto self = weak.lock();
    // An explicit empty object keeps the answer an object; a default JSON value would be null.
    return self ? AutomationHost::appState(*self) : nlohmann::json::object();
  };
  callbacks.onWindowCommand = [weak](const std::string& id, const std::string& action, std::int64_t width,
                                     std::int64_t height) {
    auto self = weak.lock();
    return self && AutomationHost::windowCommand(*self, id, action, width, height);
  };
  callbacks.onScrollInject = [weak](const std::string& id, double dx, double dy) {
    auto self = weak.lock();
    return self && AutomationHost::scroll(*self, id, dx, dy);
  };
  callbacks.onSerialExec = [weak](const std::string& id, const std::string& command) {
    auto self = weak.lock();
    return self && AutomationHost::serial(*self, id, command);
  };
  callbacks.onGetTrace = [weak](const std::string& id, const std::map<std::string, std::string>& query) {
    auto self = weak.lock();
    // The lock ends when this returns, before the resulting function is called. That is fine
    // because trace puts only copied data into it, never the delegate.
    return self ? AutomationHost::trace(*self, id, query) : AutomationCallbacks::TraceQuery{};
  };
  callbacks.onClearTrace = [weak](const std::string& id) {
    auto self = weak.lock();
    return self && AutomationHost::clearTrace(*self, id);
  };
}

}  // namespace halcyte
