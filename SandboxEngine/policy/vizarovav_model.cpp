/*
 * Turns the policy's enumerations into the texts of the document and back, and supplies the fixed
 * tables and small derived answers that go with the policy's value types. Each reverse lookup
 * yields nothing for an unknown text, leaving it to the caller to report it. The tables are built
 * on first use and handed out by reference, so they can be read from several threads and stay
 * valid until the program ends.
 */
#include "SandboxEngine/policy/vizarovav_model.h"

#include <algorithm>

#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/policy/mcp_protocol_revision.h"

namespace halcyte::vizarovav {

const char* rawValue(L7Protocol protocol) {
  switch (protocol) {
    case L7Protocol::rest: return "rest";
    case L7Protocol::websocket: return "websocket";
    case L7Protocol::graphql: return "graphql";
    case L7Protocol::mcp: return "mcp";
    case L7Protocol::jsonRPC: return "json-rpc";
    case L7Protocol::tcp: return "tcp";
  }
  // Reached only by a value outside the enumeration. As the switch has no default label, compilers
  // can warn when a new protocol lacks a case.
  return "";
}

std::optional<L7Protocol> l7ProtocolFromRawValue(std::string_view raw) {
  // Searching through rawValue keeps both directions in step, but a new protocol must also be
  // added to this list, or its text will not be recognised.
  for (auto protocol : {L7Protocol::rest, L7Protocol::websocket, L7Protocol::graphql, L7Protocol::mcp,
                        L7Protocol::jsonRPC, L7Protocol::tcp}) {
    if (raw == rawValue(protocol)) return protocol;
  }
  return std::nullopt;
}

bool inspects(L7Protocol protocol) { return protocol != L7Protocol::tcp; }

const char* rawValue(Enforcement enforcement) {
  return enforcement == Enforcement::enforce ? "enforce" : "audit";
}

std::optional<Enforcement> enforcementFromRawValue(std::string_view raw) {
  if (raw == "enforce") return Enforcement::enforce;
  if (raw == "audit") return Enforcement::audit;
  return std::nullopt;
}

const char* rawValue(AccessPreset preset) {
  switch (preset) {
    case AccessPreset::readOnly: return "read-only";
    case AccessPreset::readWrite: return "read-write";
    case AccessPreset::full: return "full";
  }
  return "";
}

std::optional<AccessPreset> accessPresetFromRawValue(std::string_view raw) {
  for (auto preset : {AccessPreset::readOnly, AccessPreset::readWrite, AccessPreset::full}) {
    if (raw == rawValue(preset)) return preset;
  }
  return std::nullopt;
}

// A WebSocket connection over HTTP/1.1 opens with a GET, so read-only admits that alone and
// read-write adds the client's text messages. DELETE is in neither REST list; it takes full, whose
// "*" is the same for both kinds of endpoint.
std::vector<std::string> presetMethods(AccessPreset preset, bool websocket) {
  switch (preset) {
    case AccessPreset::readOnly:
      if (websocket) return {"GET"};
      return {"GET", "HEAD", "OPTIONS"};
    case AccessPreset::readWrite:
      if (websocket) return {"GET", "WEBSOCKET_TEXT"};
      return {"GET", "HEAD", "OPTIONS", "POST", "PUT", "PATCH"};
    case AccessPreset::full:
      return {"*"};
  }
  return {};
}

const std::set<std::string, std::less<>>& knownMCPVersions() {
  static const std::set<std::string, std::less<>> versions = [] {
    std::set<std::string, std::less<>> raw;
    for (MCPRevision revision : MCPRevision::allCases) {
      // A revision counts as known only when the set from all() holds it too; being listed in
      // allCases is not enough.
      if (MCPRevision::all().contains(revision)) raw.emplace(revision.rawValue());
    }
    return raw;
  }();
  return versions;
}

Endpoint::Endpoint(std::optional<std::string> host, std::vector<std::uint16_t> ports, std::optional<std::string> path,
                   std::vector<IPv4Range> allowedIPs, std::optional<L7Protocol> l7, bool tlsSkip,
                   Enforcement enforcement, std::optional<AccessPreset> access, std::vector<RequestMatcher> rules,
                   std::vector<RequestMatcher> denyRules, bool allowEncodedSlash, bool managed)
    : host(std::move(host)),
      ports(std::move(ports)),
      path(std::move(path)),
      allowedIPs(std::move(allowedIPs)),
      l7(l7),
      tlsSkip(tlsSkip),
      enforcement(enforcement),
      access(access),
      rules(std::move(rules)),
      denyRules(std::move(denyRules)),
      allowEncodedSlash(allowEncodedSlash),
      managed(managed) {}

bool NetworkRule::isManaged() const {
  // std::all_of is true for an empty range, so without the first test a rule with no endpoints
  // would count as managed.
  return !endpoints.empty() &&
         std::all_of(endpoints.begin(), endpoints.end(), [](const Endpoint& endpoint) { return endpoint.managed; });
}

std::vector<std::string> BinaryIdentity::chain() const {
  std::vector<std::string> result;
  result.reserve(ancestors.size() + 1);
  result.push_back(exe);
  for (const auto& link : ancestors) result.push_back(link.exe);
  return result;
}

ProviderEndpoint::ProviderEndpoint(std::string_view host, std::vector<std::uint16_t> ports)
    : host(unicode::lowercased(host)), ports(std::move(ports)) {}

const std::vector<IPv4Range>& blockedRanges() {
  static const std::vector<IPv4Range> ranges{
      {0x7F000000u, 0xFF000000u},  // 127.0.0.0/8, loopback
      {0xA9FE0000u, 0xFFFF0000u},  // 169.254.0.0/16, link-local (cloud metadata)
      {0x00000000u, 0xFF000000u},  // 0.0.0.0/8, unspecified
  };
  return ranges;
}

}  // namespace halcyte::vizarovav
