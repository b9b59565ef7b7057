// The session tools: profiles and sessions listed, a session opened with a
// resolved profile, closed, and its page navigated; and the helpers the page
// tools share (profile resolution, script literals).

#include "SandboxEngine/matching/unicode_text.h"
#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/mcp_results.h"
#include "halcyte/mcp/mcp_server_impl.h"

namespace halcyte {

using nlohmann::json;

namespace {

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) text += (i == 0 ? "" : ", ") + names[i];
  return text;
}

// A listing: the answer's member `key` when present, else the whole answer.
// An answer with an "error" member fails with it, and says what usually
// helps.
json listingResult(const json& answer, const char* key) {
  if (auto error = answer.find("error"); error != answer.end())
    throw MCPError::apiFailed(mcp::jsonText(*error) + "\n" + mcp::kStartApplicationHint);
  auto it = answer.find(key);
  return mcp::text(mcp::jsonText(it != answer.end() ? *it : answer));
}

// The API's error text, with its "reason" (why the application made no
// session) on a line of its own when it gives one.
std::string sessionCreationFailure(const std::string& error, const json& answer) {
  auto reason = mcp::stringArgument(answer, "reason");
  return reason && !reason->empty() ? error + "\n" + *reason : error;
}

}  // namespace

std::vector<std::string> MCPServerImpl::fetchProfileNames() {
  json answer = apiCall("GET", "/profiles");
  std::vector<std::string> names;
  auto profiles = answer.find("profiles");
  if (profiles == answer.end() || !profiles->is_array()) return names;
  for (const auto& profile : *profiles)
    if (auto name = mcp::stringArgument(profile, "name")) names.push_back(*name);
  return names;
}

std::string MCPServerImpl::resolveProfile(const std::optional<std::string>& name) {
  auto names = fetchProfileNames();
  if (name && !name->empty()) {
    // Canonically equivalent spellings (a precomposed letter, or the letter
    // and its combining mark) name the same profile; letter case still counts.
    const std::string wanted = unicode::composed(*name);
    for (const auto& candidate : names)
      if (unicode::composed(candidate) == wanted) return candidate;
    throw MCPError::apiFailed("Profile \"" + *name + "\" not found. Available: " +
                              (names.empty() ? std::string("(none)") : joined(names)));
  }
  if (names.size() == 1) return names.front();
  if (names.size() > 1)
    throw MCPError::apiFailed(
        "Multiple profiles available \u2014 please specify the 'profile' parameter. Available: " + joined(names));
  throw MCPError::apiFailed("No profiles configured. Open Halcyte and create a profile first.");
}

std::string MCPServerImpl::scriptLiteral(std::string_view text) {
  std::string literal = "'";
  literal.reserve(text.size() + 2);
  for (char c : text) {
    switch (c) {
      case '\\':
        literal += "\\\\";
        break;
      case '\'':
        literal += "\\'";
        break;
      case '\n':
        literal += "\\n";
        break;
      case '\r':  // a bare CR ends a script line too
        literal += "\\r";
        break;
      default:
        literal += c;
    }
  }
  return literal + "'";
}

json MCPServerImpl::toolListProfiles(const json&) { return listingResult(apiCall("GET", "/profiles"), "profiles"); }

json MCPServerImpl::toolListSessions(const json&) { return listingResult(apiCall("GET", "/sessions"), "sessions"); }

json MCPServerImpl::toolOpenSession(const json& args) {
  std::string profile = resolveProfile(mcp::stringArgument(args, "profile"));
  json body{{"profile", profile}};
  if (auto url = mcp::stringArgument(args, "url")) body["url"] = *url;
  json answer = apiCall("POST", "/sessions", body);
  if (auto error = mcp::stringArgument(answer, "error")) throw MCPError::apiFailed(sessionCreationFailure(*error, answer));
  std::string id = mcp::stringArgument(answer, "id").value_or("");
  return mcp::text("Session " + id + " opened with profile \"" + profile +
                   "\". Use halcyte_navigate or other tools to interact.");
}

json MCPServerImpl::toolCloseSession(const json& args) {
  auto id = mcp::stringArgument(args, "sessionId");
  if (!id || id->empty()) throw MCPError::missingParam("sessionId");
  disconnectCDP(*id);  // gone whatever the API answers
  json answer = apiCall("DELETE", "/sessions/" + *id);
  if (auto error = mcp::stringArgument(answer, "error")) throw MCPError::apiFailed(*error);
  return mcp::text(mcp::jsonText(answer));
}

json MCPServerImpl::toolNavigate(const json& args) {
  std::string session = mcp::requireSession(args);
  auto page = cdp(session);
  auto url = mcp::stringArgument(args, "url");
  if (!url || url->empty()) throw MCPError::missingParam("url");
  page->send("Page.navigate", json{{"url", *url}});
  page->waitForLoad(mcp::kNavigateLoadWaitSeconds);
  std::string title = mcp::stringValue(page->evaluate("document.title"));
  std::string location = mcp::stringValue(page->evaluate("window.location.href"));
  return mcp::text("Navigated to " + location + " \u2014 title: \"" + title + "\"");
}

std::string MCPServerImpl::openTemporarySession(const std::string& profile, const std::string& url) {
  json answer = apiCall("POST", "/sessions", json{{"profile", profile}, {"url", url}});
  auto id = mcp::stringArgument(answer, "id");
  if (!id) throw MCPError::apiFailed(sessionCreationFailure(mcp::stringArgument(answer, "error").value_or("Failed"), answer));
  // A reused window is the user's own: it stays open.
  if (mcp::boolArgument(answer, "reused") != true) afterReply([this, id = *id] { closeTemporarySession(id); });
  return *id;
}

void MCPServerImpl::closeTemporarySession(const std::string& id) {
  disconnectCDP(id);
  apiCall("DELETE", "/sessions/" + id);
}

}  // namespace halcyte
