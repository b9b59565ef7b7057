// The route table: which method and path reach which slot, and the status and
// body of every answer. Routes are tried in order; the first that matches
// answers. Paths are compared as sent (query included, never decoded).

#include <algorithm>
#include <cmath>

#include "halcyte/automation/automation_connection.h"
#include "halcyte/automation/shell_exec_channel.h"

namespace halcyte {
namespace {

// The trailing slash matters: "/sessions" alone is the list and create path and never counts as a
// session path.
constexpr std::string_view kSessionPrefix = "/sessions/";

// Body members count only when their JSON type fits.
std::optional<std::string> automationRoutesStringMember(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Accepts only values an int64 can hold exactly; a missing key, another JSON type or an overflow
// all give nullopt, so callers treat them alike with value_or.
std::optional<std::int64_t> integerMember(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end()) return std::nullopt;
  // Tested before is_number_integer, which is also true for unsigned values: 2^63 must be refused
  // here, as get<std::int64_t>() would turn it negative.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  if (it->is_number_float()) {
    // A number written with a fraction part of zero is still exactly an integer.
    double value = it->get<double>();
    // 3.0 gives 3, while 3.5 fails the trunc test. The bounds lie just inside the int64 range
    // (about 9.223e18), because casting a double beyond it is undefined; they also turn away
    // infinity, and NaN fails the equality.
    if (std::trunc(value) == value && value >= -9.2e18 && value <= 9.2e18) return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

// A missing or non-numeric member reads as 0.0, so a "dx" sent as the string "5" counts as no
// movement.
double numberMember(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_number() ? it->get<double>() : 0.0;
}

bool boolMember(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The session id before `suffix` in a session path's rest; empty when the
// rest is shorter than the suffix.
std::string idBefore(std::string_view rest, std::string_view suffix) {
  // "S/exec" with "/exec" gives "S". The size test is needed because callers match the suffix
  // against the whole path: "/sessions/exec" ends with "/exec" but leaves the rest "exec", and 4 -
  // 5 would wrap around in unsigned arithmetic.
  return rest.size() < suffix.size() ? std::string() : std::string(rest.substr(0, rest.size() - suffix.size()));
}

}  // namespace

// Runs on the connection's thread and hops to the main sequence for each slot. A slot may be
// unset, so every call tests it first and falls back to an empty or false result. Lambdas given to
// onMain capture locals by reference, which relies on the call being over before this function
// goes on.
void AutomationConnection::route(const AutomationRequest& request) {
  const std::string& method = request.method;
  const std::string& path = request.path;
  const auto& callbacks = shared_->callbacks;
  const bool sessionPath = path.starts_with(kSessionPrefix);
  const std::string rest = sessionPath ? path.substr(kSessionPrefix.size()) : std::string();

  if (method == "GET" && path == "/health")
    return sendResponse(200, {{"service", "halcyte-automation"}, {"status", "ok"}});

  if (method == "GET" && path == "/sessions") {
    auto sessions = onMain<std::vector<AutomationSessionInfo>>(
        [&callbacks] { return callbacks.onListSessions ? callbacks.onListSessions() : std::vector<AutomationSessionInfo>{}; },
        {});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& session : sessions) list.push_back(session.toDict());
    return sendResponse(200, {{"sessions", list}});
  }

  if (method == "POST" && path == "/sessions") return createSession(request);

  // Searches for "/trace" anywhere rather than at the end, since a query may follow:
  // "/sessions/S/trace?status=4" gives the id "S". Must stay ahead of the plain session lookup
  // below, which would take all of that rest as an id.
  if (method == "GET" && sessionPath && path.find("/trace") != std::string::npos) {
    std::string id = rest.substr(0, rest.find("/trace"));
    auto query = parseTraceQuery(rest);
    // The slot only hands back a callable on the main sequence; the events are read by calling it
    // here, on the connection's thread, so a long trace does not hold up the main sequence.
    auto read = onMain<AutomationCallbacks::TraceQuery>(
        [&callbacks, &id, &query] {
          return callbacks.onGetTrace ? callbacks.onGetTrace(id, query) : AutomationCallbacks::TraceQuery{};
        },
        {});
    auto events = read ? read() : std::vector<nlohmann::json>{};
    nlohmann::json list = nlohmann::json::array();
    for (auto& event : events) list.push_back(std::move(event));
    // Braced initializers are evaluated left to right, so the count is taken before the list is
    // moved from.
    return sendResponse(200, {{"count", list.size()}, {"events", std::move(list)}});
  }

  if (method == "GET" && sessionPath) {
    if (rest.empty()) return sendError(400, "Missing session ID");
    auto sessions = onMain<std::vector<AutomationSessionInfo>>(
        [&callbacks] { return callbacks.onListSessions ? callbacks.onListSessions() : std::vector<AutomationSessionInfo>{}; },
        {});
    // The whole rest must equal an id, so "S?x=1" does not find session "S" and ends in 404.
    for (const auto& session : sessions)
      if (session.id == rest) return sendResponse(200, session.toDict());
    return sendError(404, "Session not found");
  }

  // Clearing a session's stored trace, tried before closing the session so
  // that "<id>/trace" is never taken for a session id.
  if (method == "DELETE" && sessionPath && rest.ends_with("/trace")) {
    std::string id = idBefore(rest, "/trace");
    if (id.empty()) return sendError(400, "Missing session ID");
    // False stands for an unset slot as well as for one that refuses, so both are answered 404.
    bool cleared = onMain<bool>([&callbacks, &id] { return callbacks.onClearTrace && callbacks.onClearTrace(id); }, false);
    return cleared ? sendResponse(200, {{"status", "cleared"}}) : sendError(404, "Session not found");
  }

  if (method == "DELETE" && sessionPath) {
    if (rest.empty()) return sendError(400, "Missing session ID");
    return destroySession(rest);
  }

  if (method == "GET" && path == "/profiles") {
    auto profiles = onMain<std::vector<AutomationProfileInfo>>(
        [&callbacks] { return callbacks.onListProfiles ? callbacks.onListProfiles() : std::vector<AutomationProfileInfo>{}; },
        {});
    nlohmann::json list = nlohmann::json::array();
    for (const auto& profile : profiles) list.push_back(profile.toDict());
    return sendResponse(200, {{"profiles", list}});
  }

  // The debug routes.
  auto debugSuffix = [&](std::string_view suffix) { return method == "POST" && sessionPath && path.ends_with(suffix); };
  // Every debug route must be listed here as well as handled below: the switch is checked once,
  // ahead of the handlers, and a route left out of this list would be served with debugging off.
  // It also means 403 comes before any complaint about the body.
  const bool debugRoute = debugSuffix("/exec") || debugSuffix("/window") || debugSuffix("/scroll") ||
                          debugSuffix("/serial") || (method == "GET" && path == "/app/state");
  if (debugRoute && !shared_->debugEnabled) return sendError(403, "Debug endpoints require HALCYTE_DEBUG_VUDORE");
  // A false result, including that of an unset slot, becomes status 400 with {"ok": false}.
  auto answerOk = [this](bool ok) { sendResponse(ok ? 200 : 400, {{"ok", ok}}); };

  if (debugSuffix("/exec")) return execute(idBefore(rest, "/exec"), request);

  if (debugSuffix("/window")) {
    std::string id = idBefore(rest, "/window");
    // Nothing is refused here: a missing or mistyped action reaches the slot as "", a missing size
    // as 0.
    std::string action = automationRoutesStringMember(request.body, "action").value_or("");
    std::int64_t width = integerMember(request.body, "width").value_or(0);
    std::int64_t height = integerMember(request.body, "height").value_or(0);
    return answerOk(onMain<bool>(
        [&] { return callbacks.onWindowCommand && callbacks.onWindowCommand(id, action, width, height); }, false));
  }

  if (debugSuffix("/scroll")) {
    std::string id = idBefore(rest, "/scroll");
    double dx = numberMember(request.body, "dx");
    double dy = numberMember(request.body, "dy");
    return answerOk(onMain<bool>([&] { return callbacks.onScrollInject && callbacks.onScrollInject(id, dx, dy); }, false));
  }

  if (debugSuffix("/serial")) {
    std::string id = idBefore(rest, "/serial");
    auto command = automationRoutesStringMember(request.body, "command");
    if (!command || command->empty()) return sendError(400, "Missing 'command'");
    return answerOk(
        onMain<bool>([&] { return callbacks.onSerialExec && callbacks.onSerialExec(id, *command); }, false));
  }

  if (method == "GET" && path == "/app/state") {
    auto state = onMain<nlohmann::json>(
        [&callbacks] { return callbacks.onGetAppState ? callbacks.onGetAppState() : nlohmann::json::object(); },
        nlohmann::json::object());
    return sendResponse(200, state);
  }

  // A known path with the wrong method ends here too, such as PUT /sessions: 404, not 405.
  sendError(404, "Not found");
}

void AutomationConnection::createSession(const AutomationRequest& request) {
  auto profile = automationRoutesStringMember(request.body, "profile");
  auto profileID = automationRoutesStringMember(request.body, "profileId");
  if (!profile && !profileID) return sendError(400, "Missing 'profile' or 'profileId' field");
  auto url = automationRoutesStringMember(request.body, "url");
  bool restore = boolMember(request.body, "restore");
  const auto& callbacks = shared_->callbacks;
  // Starts as a failure with an empty reason, so an unset slot falls into the 500 answer below
  // without a "reason" member.
  AutomationCreation created = fail(std::string());
  if (callbacks.onCreateSession)
    created = awaitOnMain<AutomationCreation>(
        [&callbacks, profile, profileID, url, restore] {
          return callbacks.onCreateSession(profile, profileID, url, restore);
        },
        fail(std::string()));
  if (!created) {
    // The error text stays what clients match on; the cause goes beside it.
    nlohmann::json answer{{"error", "Failed to create session"}};
    if (!created.error().empty()) answer["reason"] = created.error();
    return sendResponse(500, answer);
  }
  sendResponse(201, created->toDict());
}

void AutomationConnection::destroySession(const std::string& sessionID) {
  const auto& callbacks = shared_->callbacks;
  // An unset slot short-circuits to false without a hop to the main sequence and gets the same 404
  // as an unknown session.
  bool closed = callbacks.onDestroySession &&
                awaitOnMain<bool>([&callbacks, sessionID] { return callbacks.onDestroySession(sessionID); }, false);
  if (!closed) return sendError(404, "Session not found");
  sendResponse(200, {{"status", "closed"}});
}

void AutomationConnection::execute(const std::string& sessionID, const AutomationRequest& request) {
  auto command = automationRoutesStringMember(request.body, "command");
  if (!command || command->empty()) return sendError(400, "Missing 'command' field");
  // A timeout that is absent, fractional or not a number falls back to the default; the value
  // counts seconds.
  std::int64_t timeout = integerMember(request.body, "timeout").value_or(automation::kDefaultShellTimeout);
  const auto& callbacks = shared_->callbacks;
  auto connection = obtainConnection<ShellProxyConnection>([&callbacks, &sessionID]() -> std::optional<ShellProxyConnection> {
    return callbacks.onGetShellConnection ? callbacks.onGetShellConnection(sessionID) : std::nullopt;
  });
  if (!connection) return sendError(502, "No shell connection available for session " + sessionID + " after 10s");

  // The agent enforces the command's own timeout; the host waits that long
  // and a margin more, so a silent agent frees this thread.
  const auto& limits = shared_->limits;
  // Clamped to a day for the host's wait alone; the agent still receives the timeout as sent.
  // Without the clamp a huge value would overflow when the seconds are converted to milliseconds,
  // and a negative one would eat into the margin.
  auto requested = std::chrono::seconds(std::clamp<std::int64_t>(timeout, 0, 24 * 3600));
  // A timeout of 30 waits 30 s plus shellMargin, but never longer than maxShellWait.
  auto wait = std::min<std::chrono::milliseconds>(requested + limits.shellMargin, limits.maxShellWait);
  auto result = executeShellCommand(connection->fd, *command, timeout, automation::deadlineAfter(wait));
  connection.reset();  // one exchange per connection: the stream closes now
  if (!result) return sendError(502, "Shell command execution failed");
  // A command that fails in the guest is still a 200, with its exit code in the body; 502 is kept
  // for an exchange that gave no result.
  sendResponse(200, {{"exitCode", result->exitCode}, {"stderr", result->standardError}, {"stdout", result->standardOutput}});
}

}  // namespace halcyte
