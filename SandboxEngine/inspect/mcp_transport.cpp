/*
 * Decides whether an HTTP request is acceptable MCP traffic for an endpoint, and matches its calls
 * against the endpoint's rules. Inspection bounds the body, reads the message, takes the revision
 * from a header and inspects the message again under it, giving either the result or a status with
 * a reason. The result is then cut into units, one per call of a batch, and each unit is put to
 * the allow and deny checks on its own. Neither check includes the other's answer, and nothing is
 * kept between requests.
 */
#include "SandboxEngine/inspect/mcp_transport.h"

#include <algorithm>

#include "Platform/core/encoding.h"
#include "SandboxEngine/inspect/mcp_message.h"
#include "SandboxEngine/inspect/serde_schema.h"
#include "SandboxEngine/matching/rego_glob.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::vizarovav {
namespace {

// The encoded form of an "mcp-name" value that is not plain ASCII.
constexpr std::string_view base64Open = "=?base64?";
constexpr std::string_view base64Close = "?=";

// Gives a pointer into the request's headers, null when the name is absent, so it must not outlive
// the request. An empty value is still a non-null result.
const std::string* header(const L7Request& request, const char* name) {
  auto found = request.headers.find(name);
  return found == request.headers.end() ? nullptr : &found->second;
}

// Returns a view into `text` without copying. Text made only of blanks gives an empty view, which
// the early return handles because there is no first character to start from.
std::string_view mcpTransportTrimmed(std::string_view text, std::string_view blanks) {
  const size_t start = text.find_first_not_of(blanks);
  if (start == std::string_view::npos) return {};
  return text.substr(start, text.find_last_not_of(blanks) - start + 1);
}

std::string_view trimmedHeader(std::string_view value) { return mcpTransportTrimmed(value, " \t"); }

// Accepts tab and the printable ASCII range from space to tilde; an empty value passes too.
bool isPlainHeaderValue(std::string_view value) {
  return std::all_of(value.begin(), value.end(), [](unsigned char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); });
}

// Empty pieces are dropped, so "a,,b" gives "a" and "b", and "" gives none. At the last piece find
// returns npos, which min cuts to the text's size; `start` then becomes size + 1 and ends the
// loop. The pieces are views into `text`.
std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  size_t start = 0;
  while (start <= text.size()) {
    const size_t end = std::min(text.find(separator, start), text.size());
    if (end > start) pieces.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return pieces;
}

bool acceptsEventStream(const L7Request& request) {
  const std::string* accept = header(request, "accept");
  if (!accept) return false;
  for (std::string_view range : split(*accept, ',')) {
    const auto parts = split(range, ';');
    // A range made only of semicolons splits into nothing, and front() on an empty vector would be
    // undefined.
    if (parts.empty()) continue;
    std::string type(mcpTransportTrimmed(parts.front(), " \t\r\n\v\f"));
    // Folds ASCII capitals only, independent of the locale: 'A' is 65 and becomes 97, 'a'. Media
    // types compare without case, so "Text/Event-Stream; charset=utf-8" counts.
    std::transform(type.begin(), type.end(), type.begin(),
                   [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
    if (type == "text/event-stream") return true;
  }
  return false;
}

MCPRejection rejection(int status, std::string reason) { return MCPRejection{status, std::move(reason)}; }

// Whether the "mcp-name" header names `name`, plainly or Base64-encoded.
bool nameHeaderMatches(std::string_view value, const std::string& name) {
  // The length test keeps opening and closing from sharing a character. "=?base64?=" starts and
  // ends correctly but has 10 bytes where 11 are needed, and the subtraction below would wrap
  // around.
  if (value.size() >= base64Open.size() + base64Close.size() && value.starts_with(base64Open) &&
      value.ends_with(base64Close)) {
    const auto decoded =
        base64Decode(value.substr(base64Open.size(), value.size() - base64Open.size() - base64Close.size()));
    // An encoded value that does not decode to UTF-8 is a mismatch; it is not compared as plain
    // text afterwards.
    return decoded && isValidUTF8(*decoded) && sameText(*decoded, name);
  }
  return isPlainHeaderValue(value) && sameText(value, name);
}

// The version and method headers must both be present, while the name header is compared only when
// the message yielded a name.
bool headersAgree(const L7Request& request, const MCPInfo& info) {
  const std::string* version = header(request, "mcp-protocol-version");
  if (!version || trimmedHeader(*version) != "2026-07-28") return false;
  const std::string* method = header(request, "mcp-method");
  if (!method || !info.httpMethod) return false;
  const std::string_view methodValue = trimmedHeader(*method);
  if (!isPlainHeaderValue(methodValue) || !sameText(methodValue, *info.httpMethod)) return false;
  if (info.httpName) {
    const std::string* name = header(request, "mcp-name");
    if (!name || !nameHeaderMatches(trimmedHeader(*name), *info.httpName)) return false;
  }
  return true;
}

bool globMatches(const std::string& pattern, const std::vector<char32_t>& delimiters, const std::string& value) {
  return RegoGlob::match(pattern, delimiters, value);
}

// Tool names are matched with the dot as a delimiter, whereas method patterns are matched with an
// empty delimiter list.
bool anyToolMatches(const std::vector<std::string>& patterns, const std::string& tool) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& p) { return globMatches(p, {U'.'}, tool); });
}

}  // namespace

// The order of the checks decides which refusal is reported. A faulty message is held back until
// its revision has passed, so a disallowed revision gives 403 and a wrong HTTP method 405 before
// the message's own error gives 400.
Result<MCPInfo, MCPRejection> mcpTransportInspect(const L7Request& request, const Endpoint& endpoint) {
  const MCPOptions& options = endpoint.mcp;
  const std::string_view body = request.body ? std::string_view(*request.body) : std::string_view();
  // A body of exactly maxBody bytes still passes. An incomplete body gets the same refusal,
  // whatever its length so far.
  if (!request.bodyComplete || static_cast<std::int64_t>(body.size()) > options.maxBody) {
    return fail(rejection(400, "MCP request body exceeds the " + std::to_string(options.maxBody) +
                                   "-byte inspection limit"));
  }
  const bool streamRequest = request.method == "GET" && body.empty() && acceptsEventStream(request);
  // The body is read once and inspected twice: before a revision is chosen
  // (the handshake) and under the chosen one.
  std::optional<nlohmann::json> parsed;
  MCPInfo first;
  if (streamRequest) {
    first.receiveStream = true;
  } else {
    parsed = readMCPBody(body);
    first = inspectMCPValue(parsed, std::nullopt, options.strictToolNames);
  }

  // The revision assumed when the header is absent. A header that is present but blank is refused
  // instead of falling back to it.
  MCPRevision selected = MCPRevision::r20250326;
  if (const std::string* value = header(request, "mcp-protocol-version")) {
    const std::string_view version = trimmedHeader(*value);
    if (version.empty()) {
      return fail(rejection(400, "MCP-Protocol-Version must contain one non-empty end-to-end header value"));
    }
    auto revision = MCPRevision::fromRawValue(version);
    if (!revision) return fail(rejection(400, "MCP-Protocol-Version names an unsupported protocol version"));
    selected = *revision;
  }

  std::vector<MCPRevision> allowed;
  // Configured texts that are no known revision are skipped. If none is left, the list is empty
  // and only the handshake below can pass.
  for (const std::string& version : options.versions) {
    if (auto revision = MCPRevision::fromRawValue(version)) allowed.push_back(*revision);
  }
  // all_of is true for an empty list, so the emptiness test is needed to keep that case apart.
  const bool only2026 = !allowed.empty() && std::all_of(allowed.begin(), allowed.end(), [](MCPRevision r) {
    return r == MCPRevision::r20260728;
  });
  // A lone `initialize` returns here, before the allowed list is applied. With only 2025-11-25
  // allowed and no version header, the selected revision is 2025-03-26, and the handshake still
  // passes while other messages get 403. An endpoint limited to 2026-07-28 does not get this
  // exception.
  if (!first.error && !first.isBatch && !first.hasResponse && first.calls.size() == 1 &&
      first.calls.front().method == "initialize" && selected != MCPRevision::r20260728 && !only2026) {
    return first;
  }
  if (std::find(allowed.begin(), allowed.end(), selected) == allowed.end()) {
    return fail(rejection(403, "MCP protocol version " + std::string(selected.rawValue()) +
                                   " is not allowed by endpoint policy"));
  }
  // This also ends a GET for an event stream, which was recognized above without regard to the
  // revision.
  if (selected == MCPRevision::r20260728 && request.method != "POST") {
    return fail(rejection(405, "MCP protocol version 2026-07-28 requires HTTP POST"));
  }
  // A stream request has no message to inspect again, so its first result is kept.
  MCPInfo info = streamRequest ? first : inspectMCPValue(parsed, selected, options.strictToolNames);
  if (info.error) return fail(rejection(400, "MCP request rejected: " + *info.error));
  if (selected == MCPRevision::r20260728 && info.hasHTTPMetadata && !headersAgree(request, info)) {
    return fail(rejection(400, "MCP request headers must match the inspected request metadata"));
  }
  return info;
}

// A batch with two calls and a response gives three units, the response first. Anything else gives
// exactly one unit, even when there is no call in it, so the result is not empty.
std::vector<MCPUnit> mcpUnits(const MCPInfo& info) {
  std::vector<MCPUnit> units;
  if (info.isBatch && !info.calls.empty()) {
    if (info.hasResponse) units.push_back({std::nullopt, true, false});
    for (const MCPCall& call : info.calls) units.push_back({call, false, false});
    return units;
  }
  std::optional<MCPCall> first;
  if (!info.isBatch && !info.calls.empty()) first = info.calls.front();
  units.push_back({std::move(first), info.hasResponse, info.receiveStream});
  return units;
}

bool mcpAllows(const MCPUnit& unit, std::string_view httpMethod, const Endpoint& endpoint) {
  if (httpMethod == "GET") return unit.receiveStream && !unit.call && !unit.hasResponse;
  if (httpMethod != "POST") return false;
  // A response names no method that a rule could match, so it passes without consulting the rules.
  if (unit.hasResponse) return true;
  if (!unit.call) return false;
  const MCPCall& call = *unit.call;
  const bool available = call.classification == MCPCall::Classification::available;
  for (const RPCMatcher& rule : endpoint.rpcRules) {
    // A rule with only tools stands for `tools/call`, and a rule with neither method nor tools
    // matches every method.
    const std::string pattern = rule.method ? *rule.method : rule.tool ? "tools/call" : "*";
    if (!globMatches(pattern, {}, call.method)) continue;
    // A wildcard never admits an extension method; only its exact name does.
    const bool admits = available || sameText(pattern, call.method);
    if (!rule.tool) {
      if (admits) return true;
      continue;
    }
    // A rule with tools cannot admit a call that names none, but later rules still may.
    if (!call.tool) continue;
    if (anyToolMatches(*rule.tool, *call.tool) && admits) return true;
  }
  // Reached when no rule admitted the call. The blanket permission covers available methods only,
  // so an extension method needs a rule with its exact name.
  if (!endpoint.mcp.allowAllKnown || !available) return false;
  if (call.method != "tools/call") return true;
  // Once tool rules are written they decide every tool call.
  return std::none_of(endpoint.rpcRules.begin(), endpoint.rpcRules.end(),
                                      [](const RPCMatcher& rule) { return rule.tool.has_value(); });
}

// The first matching rule denies. Unlike on the allow side, the call's classification plays no
// part, so a wildcard here covers extension methods too.
bool mcpDenies(const MCPUnit& unit, std::string_view httpMethod, const Endpoint& endpoint) {
  if (httpMethod != "POST" || !unit.call) return false;
  const MCPCall& call = *unit.call;
  for (const RPCMatcher& rule : endpoint.rpcDenyRules) {
    if (!rule.method || !globMatches(*rule.method, {}, call.method)) continue;
    if (!rule.tool) return true;
    if (call.tool && anyToolMatches(*rule.tool, *call.tool)) return true;
  }
  return false;
}

}  // namespace halcyte::vizarovav
