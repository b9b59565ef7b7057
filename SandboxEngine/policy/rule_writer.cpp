// The YAML rendering of one network rule, in the line order and quoting that
// the policy reader reads back as the same rule.

#include <cstdio>
#include <nlohmann/json.hpp>

#include "SandboxEngine/matching/ipv4_text.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte {
namespace {

using vizarovav::rawValue;

// A JSON string literal, which YAML reads as a double-quoted scalar. JSON
// leaves a few characters raw that a YAML reader would refuse (DEL and the C1
// controls) or fold (U+0085, U+2028, U+2029 are YAML line breaks), so those
// are written as \u escapes, which both read alike.
std::string jsonQuoted(std::string_view text) {
  // Compact output with ensure_ascii off, so characters beyond ASCII stay as UTF-8. The replace
  // handler turns invalid UTF-8 into U+FFFD where dump would otherwise throw, which also means the
  // loop below decodes valid text.
  std::string json = nlohmann::json(std::string(text)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string result;
  result.reserve(json.size());
  for (std::size_t offset = 0; offset < json.size();) {
    std::size_t start = offset;
    char32_t scalar = unicode::decodeScalar(json, offset);
    // U+0085 needs no test of its own, as it lies within 0x80-0x9F.
    bool escape = scalar == 0x7F || (scalar >= 0x80 && scalar <= 0x9F) || scalar == 0x2028 || scalar == 0x2029;
    if (!escape) {
      // Copies the original bytes of the scalar, which decodeScalar has just moved offset past.
      result.append(json, start, offset - start);
      continue;
    }
    // Seven bytes are needed: backslash, u, four hex digits and the terminator. Four digits are
    // enough because the highest scalar escaped is U+2029.
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "\\u%04X", static_cast<unsigned>(scalar));
    result += buffer;
  }
  return result;
}

std::string quotedList(const std::vector<std::string>& items) {
  std::string text = "[";
  for (std::size_t i = 0; i < items.size(); ++i) text += (i ? ", " : "") + jsonQuoted(items[i]);
  return text + "]";
}

// "10.0.0.0/8"; a single address without a prefix.
std::string rangeText(const VizaRovavPolicy::IPv4Range& range) {
  std::string text = ipv4String(range.net);
  // In a contiguous mask the lowest bit is set only for a /32, so this is the single-address case.
  if (range.mask & 1u) return text;
  // The prefix is 32 less the trailing zero bits: 0xFF000000 has 24 of them, giving 8. A zero mask
  // is handled apart because __builtin_ctz is undefined for 0.
  int prefix = range.mask == 0 ? 0 : 32 - __builtin_ctz(range.mask);
  return text + "/" + std::to_string(prefix);
}

std::string flowMapping(const std::vector<std::string>& parts) {
  if (parts.empty()) return "{  }";
  std::string text = "{ ";
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text + " }";
}

// The method and path are always written, the query only when it has entries. Each query value
// uses the `any` form, even for a single glob.
std::string restMatcher(const VizaRovavPolicy::RequestMatcher& matcher) {
  std::vector<std::string> parts{"method: " + jsonQuoted(matcher.method), "path: " + jsonQuoted(matcher.path)};
  if (!matcher.query.empty()) {
    std::vector<std::string> entries;
    // std::map orders the names by byte, which is code-point order for UTF-8.
    for (const auto& [name, value] : matcher.query)
      entries.push_back(jsonQuoted(name) + ": { any: " + quotedList(value.globs) + " }");
    parts.push_back("query: " + flowMapping(entries));
  }
  return flowMapping(parts);
}

// Both parts are optional; with neither, flowMapping gives "{  }", so the rule still has a matcher
// written for it.
std::string rpcMatcher(const VizaRovavPolicy::RPCMatcher& matcher) {
  std::vector<std::string> parts;
  if (matcher.method) parts.push_back("method: " + jsonQuoted(*matcher.method));
  if (matcher.tool) parts.push_back("tool: { any: " + quotedList(*matcher.tool) + " }");
  return flowMapping(parts);
}

std::string gqlMatcher(const VizaRovavPolicy::GraphQLMatcher& matcher) {
  // The operation type is written as a plain scalar, unlike the name and fields, which are quoted.
  std::vector<std::string> parts{"operation_type: " + matcher.operationType};
  if (matcher.operationName) parts.push_back("operation_name: " + jsonQuoted(*matcher.operationName));
  if (matcher.fields) parts.push_back("fields: " + quotedList(*matcher.fields));
  return flowMapping(parts);
}

// The order is REST, RPC, then GraphQL, each in the order the endpoint holds them.
// denyMatcherTexts follows the same order.
std::vector<std::string> allowMatcherTexts(const VizaRovavPolicy::Endpoint& endpoint) {
  std::vector<std::string> texts;
  for (const auto& m : endpoint.rules) texts.push_back(restMatcher(m));
  for (const auto& m : endpoint.rpcRules) texts.push_back(rpcMatcher(m));
  for (const auto& m : endpoint.gqlRules) texts.push_back(gqlMatcher(m));
  return texts;
}

std::vector<std::string> denyMatcherTexts(const VizaRovavPolicy::Endpoint& endpoint) {
  std::vector<std::string> texts;
  for (const auto& m : endpoint.denyRules) texts.push_back(restMatcher(m));
  for (const auto& m : endpoint.rpcDenyRules) texts.push_back(rpcMatcher(m));
  for (const auto& m : endpoint.gqlDenyRules) texts.push_back(gqlMatcher(m));
  return texts;
}

// The versions are written each time; the other options appear only when they differ from the
// values tested here, so a body limit of 65536 adds nothing.
std::string mcpLine(const VizaRovavPolicy::MCPOptions& options) {
  std::vector<std::string> parts{"versions: " + quotedList(options.versions)};
  if (options.allowAllKnown) parts.push_back("allow_all_known_mcp_methods: true");
  if (!options.strictToolNames) parts.push_back("strict_tool_names: false");
  if (options.maxBody != 65536) parts.push_back("max_body_bytes: " + std::to_string(options.maxBody));
  return "mcp: " + flowMapping(parts);
}

// The lines of one endpoint, without their indentation.
std::vector<std::string> endpointLines(const VizaRovavPolicy::Endpoint& endpoint) {
  using L7 = VizaRovavPolicy::L7Protocol;
  std::vector<std::string> lines;
  if (endpoint.host) lines.push_back("host: " + jsonQuoted(*endpoint.host));
  // A single port uses the short `port` key, and several go into a `ports` list, such as "ports:
  // [443, 8443]".
  if (endpoint.ports.size() == 1) {
    lines.push_back("port: " + std::to_string(endpoint.ports[0]));
  } else {
    std::string text = "ports: [";
    for (std::size_t i = 0; i < endpoint.ports.size(); ++i) text += (i ? ", " : "") + std::to_string(endpoint.ports[i]);
    lines.push_back(text + "]");
  }
  if (endpoint.path) lines.push_back("path: " + jsonQuoted(*endpoint.path));

  // The reader gives an IP-literal host without allowed_ips its own address.
  std::optional<std::uint32_t> own = endpoint.host ? parseIPv4(*endpoint.host) : std::nullopt;
  std::vector<std::string> ranges;
  for (const auto& range : endpoint.allowedIPs) {
    if (own && range.net == *own && range.mask == 0xFFFFFFFFu) continue;
    ranges.push_back(rangeText(range));
  }
  if (!ranges.empty()) lines.push_back("allowed_ips: " + quotedList(ranges));

  if (endpoint.l7) lines.push_back(std::string("protocol: ") + rawValue(*endpoint.l7));
  if (endpoint.tlsSkip) lines.push_back("tls: skip");
  // The enforcement line needs a protocol other than tcp; without one the value is not written,
  // whatever the endpoint holds.
  if (endpoint.l7 && *endpoint.l7 != L7::tcp)
    lines.push_back(std::string("enforcement: ") + rawValue(endpoint.enforcement));
  if (endpoint.access) lines.push_back(std::string("access: ") + rawValue(*endpoint.access));
  if (endpoint.allowEncodedSlash) lines.push_back("allow_encoded_slash: true");
  auto allows = allowMatcherTexts(endpoint);
  // When access is set, its line stands alone and the allow rules are not written. Deny rules do
  // not depend on access and are written in either case.
  if (!endpoint.access && !allows.empty()) {
    lines.push_back("rules:");
    // The dash sits at the same indentation as "rules:", which YAML allows for a list inside a
    // mapping, so these lines need no deeper indentation from the caller.
    for (const auto& text : allows) lines.push_back("- allow: " + text);
  }
  auto denies = denyMatcherTexts(endpoint);
  if (!denies.empty()) {
    lines.push_back("deny_rules:");
    for (const auto& text : denies) lines.push_back("- " + text);
  }
  // An endpoint whose MCP options are all defaults gets no line, and neither does one with another
  // protocol, even if its options differ.
  if (endpoint.l7 == L7::mcp && endpoint.mcp != VizaRovavPolicy::MCPOptions{}) lines.push_back(mcpLine(endpoint.mcp));
  return lines;
}

}  // namespace

// Renders the rule as one entry of a mapping, each line starting with the given indent. The text
// has no newline at its end, so the caller adds one where more follows.
std::string VizaRovavPolicy::yaml(const NetworkRule& rule, std::string_view indent) {
  const std::string i0(indent);
  const std::string i2 = i0 + "  ";
  const std::string i4 = i0 + "    ";
  std::string text = i0 + jsonQuoted(rule.key) + ":";
  // The name is written only when it differs from the key, so the rules of provider instances,
  // whose name equals their key, go without it.
  if (rule.name != rule.key) text += "\n" + i2 + "name: " + jsonQuoted(rule.name);
  text += "\n" + i2 + "endpoints:";
  for (const auto& endpoint : rule.endpoints) {
    auto lines = endpointLines(endpoint);
    // Only the first line of an endpoint carries the dash. The others get two spaces instead,
    // which lines their keys up with the first and keeps them in the same list item.
    for (std::size_t n = 0; n < lines.size(); ++n) text += "\n" + i4 + (n == 0 ? "- " : "  ") + lines[n];
  }
  if (!rule.binaries.empty()) {
    text += "\n" + i2 + "binaries:";
    // Each binary is written as a mapping with a path, while a provider profile lists its binaries
    // as plain strings.
    for (const auto& binary : rule.binaries) text += "\n" + i4 + "- path: " + jsonQuoted(binary);
  }
  return text;
}

}  // namespace halcyte
