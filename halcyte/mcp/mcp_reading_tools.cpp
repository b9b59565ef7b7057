// The page reading tools: the text or HTML of an element, the links inside
// one, and two one-shot readers (a web search and a page) that open a
// temporary session, read after a settling pause, and close it again.

#include "SandboxEngine/matching/unicode_text.h"
#include "halcyte/mcp/mcp_error.h"
#include "halcyte/mcp/mcp_results.h"
#include "halcyte/mcp/mcp_server_impl.h"
#include "halcyte/mcp/mcp_trace_tools.h"

namespace halcyte {

using nlohmann::json;

namespace {

std::string capContent(std::string text) {
  std::size_t kept = unicode::characterPrefixLength(text, mcp::kContentLimit);
  if (kept == text.size()) return text;
  text.resize(kept);
  return text + mcp::kTruncationMarker;
}

}  // namespace

json MCPServerImpl::toolGetContent(const json& args) {
  std::string session = mcp::requireSession(args);
  auto page = cdp(session);
  std::string selector = mcp::stringArgument(args, "selector").value_or("body");
  const char* property = mcp::stringArgument(args, "format") == "html" ? "outerHTML" : "innerText";
  auto value = page->evaluate("document.querySelector(" + scriptLiteral(selector) + ")?." + property);
  return mcp::text(capContent(mcp::stringValue(value)));
}

json MCPServerImpl::toolGetLinks(const json& args) {
  std::string session = mcp::requireSession(args);
  auto page = cdp(session);
  std::string selector = mcp::stringArgument(args, "selector").value_or("body");
  auto value = page->evaluate("    JSON.stringify(Array.from(document.querySelector(" + scriptLiteral(selector) +
                              ")?.querySelectorAll('a[href]') ?? []).map(a => ({text: a.innerText.trim().slice(0, "
                              "200), href: a.href})))");
  return mcp::text(value && value->is_string() ? value->get<std::string>() : "[]");
}

json MCPServerImpl::toolSearch(const json& args) {
  std::string query = mcp::stringArgument(args, "query").value_or("");
  std::string profile = resolveProfile(mcp::stringArgument(args, "profile"));
  // Every byte outside the unreserved set is encoded, so that "&", "=" and
  // "+" stay part of the query.
  std::string session = openTemporarySession(profile, mcp::kSearchURL + mcp::percentEncodeQueryValue(query));
  pause(mcp::kTemporarySessionSettle);
  auto value = cdp(session)->evaluate(
      "    (document.querySelector('#search') || document.body).innerText.substring(0, 8000)");
  return mcp::text(mcp::stringValue(value));
}

json MCPServerImpl::toolGetPage(const json& args) {
  std::string url = mcp::stringArgument(args, "url").value_or("");
  std::string profile = resolveProfile(mcp::stringArgument(args, "profile"));
  std::string selector = mcp::stringArgument(args, "selector").value_or("body");
  std::string session = openTemporarySession(profile, url);
  pause(mcp::kTemporarySessionSettle);
  auto value = cdp(session)->evaluate("document.querySelector(" + scriptLiteral(selector) + ")?.innerText");
  return mcp::text(capContent(mcp::stringValue(value)));
}

}  // namespace halcyte
