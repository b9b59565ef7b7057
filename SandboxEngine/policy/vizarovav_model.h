#pragma once

// The value types of a sandbox policy: network rules and their endpoints,
// layer-7 matchers, middlewares, the filesystem section, and the decisions the
// evaluators return. All are plain values: they own their contents, copy as
// values, keep no hidden state and may be read from any thread. Structures
// compare member-wise.
//
// The types live in namespace `vizarovav` so that other areas (connection and
// request evaluation, the inspectors) can add their own types and free
// functions beside them; `VizaRovavPolicy` (vizarovav_policy.h) re-exports
// each one as a nested name, so `VizaRovavPolicy::Endpoint` is
// `vizarovav::Endpoint`.
//
// Conventions: ports are 16-bit; IPv4 addresses and masks are 32-bit numbers
// whose most significant byte is the first dotted field (10.0.0.1 is
// 0x0A000001); bytes travel as std::string.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace halcyte::vizarovav {

// Layer-7 protocol of an endpoint; raw values are the document's texts.
enum class L7Protocol { rest, websocket, graphql, mcp, jsonRPC, tcp };
const char* rawValue(L7Protocol protocol);
// Exactly "rest", "websocket", "graphql", "mcp", "json-rpc" or "tcp" (case-sensitive).
std::optional<L7Protocol> l7ProtocolFromRawValue(std::string_view raw);
// True for every protocol whose requests are inspected (all but tcp).
bool inspects(L7Protocol protocol);

// Whether request-level violations on an endpoint are blocked or only reported.
enum class Enforcement { enforce, audit };
const char* rawValue(Enforcement enforcement);
std::optional<Enforcement> enforcementFromRawValue(std::string_view raw);

// A preset that stands for a fixed list of REST allow rules.
enum class AccessPreset { readOnly, readWrite, full };
const char* rawValue(AccessPreset preset);
std::optional<AccessPreset> accessPresetFromRawValue(std::string_view raw);
// The HTTP method names a preset admits; "WEBSOCKET_TEXT" is the method under
// which a WebSocket client text message is matched, "*" admits every method.
std::vector<std::string> presetMethods(AccessPreset preset, bool websocket);

// An IPv4 network: `mask` has the prefix's leading bits set, `net` no bit outside it.
struct IPv4Range {
  std::uint32_t net = 0;
  std::uint32_t mask = 0;

  bool contains(std::uint32_t address) const { return (address & mask) == (net & mask); }
  // True when the two ranges share an address.
  bool overlaps(const IPv4Range& other) const { return ((net ^ other.net) & mask & other.mask) == 0; }
  bool operator==(const IPv4Range&) const = default;
};

// The value patterns of one query parameter.
struct QueryMatcher {
  std::vector<std::string> globs;
  bool operator==(const QueryMatcher&) const = default;
};

// A REST rule: an HTTP method (upper case, "*" or "WEBSOCKET_TEXT"), a path
// pattern ("**" matches every path) and query-parameter patterns.
struct RequestMatcher {
  std::string method;
  std::string path;
  std::map<std::string, QueryMatcher> query;
  bool operator==(const RequestMatcher&) const = default;
};

// A JSON-RPC or MCP rule: a method name or pattern and, for MCP, tool patterns.
struct RPCMatcher {
  std::optional<std::string> method;
  std::optional<std::vector<std::string>> tool;
  bool operator==(const RPCMatcher&) const = default;
};

// The `mcp` options of an endpoint.
struct MCPOptions {
  std::vector<std::string> versions{"2025-11-25"};  // accepted protocol revisions
  std::int64_t maxBody = 65536;                      // request body limit, bytes
  bool strictToolNames = true;
  bool allowAllKnown = false;  // every known MCP method is allowed without rules
  bool operator==(const MCPOptions&) const = default;
};

// The MCP protocol revisions the system knows, as exact texts.
const std::set<std::string, std::less<>>& knownMCPVersions();

struct GraphQLMatcher {
  std::string operationType;
  std::optional<std::string> operationName;
  std::optional<std::vector<std::string>> fields;
  bool operator==(const GraphQLMatcher&) const = default;
};

// One registered persisted GraphQL operation.
struct GraphQLOperation {
  std::string type;  // "query", "mutation" or "subscription"
  std::optional<std::string> name;
  std::vector<std::string> fields;
  bool operator==(const GraphQLOperation&) const = default;
};

// Raw endpoint keys as written, kept for the ambiguity check. `allowedIPsRaw`
// also decides whether a host-less endpoint covers a connection, and is the
// address list the destination plan enforces.
struct AmbiguityKeys {
  std::vector<std::string> allowedIPsRaw;
  bool websocketCredentialRewrite = false;
  bool requestBodyCredentialRewrite = false;
  std::string credentialSigning;
  std::string signingService;
  std::string signingRegion;
  std::string credentialBindingProvider;
  bool hasCredentialBinding = false;
  bool operator==(const AmbiguityKeys&) const = default;
};

struct Endpoint {
  std::optional<std::string> host;  // lower case; may hold `*` patterns; absent: addresses only
  std::vector<std::uint16_t> ports;  // an empty list covers nothing
  std::optional<std::string> path;   // path selector; absent selects every path
  std::vector<IPv4Range> allowedIPs;
  std::optional<L7Protocol> l7;
  bool tlsSkip = false;  // spliced, never intercepted
  Enforcement enforcement = Enforcement::audit;  // the document's default
  std::optional<AccessPreset> access;
  std::vector<RequestMatcher> rules;
  std::vector<RequestMatcher> denyRules;
  bool allowEncodedSlash = false;
  bool managed = false;  // added by the system (credential providers), not the document
  std::vector<RPCMatcher> rpcRules;
  std::vector<RPCMatcher> rpcDenyRules;
  MCPOptions mcp;
  std::int64_t jsonRPCMaxBody = 65536;
  std::vector<GraphQLMatcher> gqlRules;
  std::vector<GraphQLMatcher> gqlDenyRules;
  std::int64_t graphqlMaxBody = 65536;
  bool persistedQueriesAllowRegistered = false;
  std::map<std::string, GraphQLOperation> graphqlRegistry;
  AmbiguityKeys ambiguity;

  Endpoint() = default;
  // The first twelve fields; the others take the defaults above.
  Endpoint(std::optional<std::string> host, std::vector<std::uint16_t> ports, std::optional<std::string> path,
           std::vector<IPv4Range> allowedIPs, std::optional<L7Protocol> l7, bool tlsSkip, Enforcement enforcement,
           std::optional<AccessPreset> access, std::vector<RequestMatcher> rules,
           std::vector<RequestMatcher> denyRules, bool allowEncodedSlash, bool managed);

  bool operator==(const Endpoint&) const = default;
};

struct NetworkRule {
  std::string key;   // unique within a policy; the rule name connection decisions report
  std::string name;  // display name
  std::vector<Endpoint> endpoints;
  std::vector<std::string> binaries;  // executable path patterns

  NetworkRule() = default;
  NetworkRule(std::string key, std::string name, std::vector<Endpoint> endpoints, std::vector<std::string> binaries)
      : key(std::move(key)), name(std::move(name)), endpoints(std::move(endpoints)), binaries(std::move(binaries)) {}

  // True when the rule has endpoints and every one of them is managed.
  bool isManaged() const;
  bool operator==(const NetworkRule&) const = default;
};

// The attested executable behind a connection.
struct BinaryIdentity {
  struct Link {
    std::string exe;
    std::string sha256;
    bool operator==(const Link&) const = default;
  };

  std::string exe;
  std::string sha256;
  std::vector<Link> ancestors;  // in the order the attesting side gives them

  // `exe` followed by the exe of each ancestor; digests are not part of it.
  std::vector<std::string> chain() const;
  bool operator==(const BinaryIdentity&) const = default;
};

struct Filesystem {
  bool includeWorkdir = false;
  std::vector<std::string> readOnly;
  std::vector<std::string> readWrite;
  bool operator==(const Filesystem&) const = default;
};

struct Middleware {
  std::string key;   // its key under network_middlewares
  std::string name;
  std::string kind;  // e.g. "vizarovav/regex"
  std::vector<std::string> include;  // host patterns, lower case
  std::vector<std::string> exclude;
  std::int64_t order = 0;
  bool failOpen = false;

  bool isBuiltinRegex() const { return kind == "vizarovav/regex"; }
  // True when an include pattern matches the lower-cased host and no exclude
  // pattern does. A pattern with `*` is a glob over "."-separated labels;
  // one without is compared exactly (trailing dots are not removed).
  bool selects(std::string_view host) const;
  bool operator==(const Middleware&) const = default;
};

struct MiddlewareOutcome {
  enum class Kind { rewritten, failed, unchanged };
  Kind kind = Kind::unchanged;
  std::string body;        // rewritten: the new body
  std::int64_t count = 0;  // rewritten: the number of replacements
  std::string reason;      // failed: why

  static MiddlewareOutcome rewritten(std::string body, std::int64_t count) {
    return {Kind::rewritten, std::move(body), count, {}};
  }
  static MiddlewareOutcome failed(std::string reason) { return {Kind::failed, {}, 0, std::move(reason)}; }
  static MiddlewareOutcome unchanged() { return {}; }
  bool operator==(const MiddlewareOutcome&) const = default;
};

// The connection-level verdict.
struct ConnectDecision {
  enum class Kind { deny, allow };
  Kind kind = Kind::deny;
  std::string reason;    // deny
  std::string rule;      // allow: the smallest key of a rule that admits the connection
  bool inspect = false;  // allow: intercept so that requests can be inspected
  bool tlsSkip = false;  // allow: splice without interception

  static ConnectDecision deny(std::string reason) { return {Kind::deny, std::move(reason), {}, false, false}; }
  static ConnectDecision allow(std::string rule, bool inspect, bool tlsSkip) {
    return {Kind::allow, {}, std::move(rule), inspect, tlsSkip};
  }
  bool operator==(const ConnectDecision&) const = default;
};

// The request-level verdict.
struct RequestDecision {
  enum class Kind { violation, allow };
  Kind kind = Kind::allow;
  std::string reason;
  std::optional<std::string> rule;
  bool enforced = false;  // false when the violation is only reported

  static RequestDecision violation(std::string reason, std::optional<std::string> rule, bool enforced) {
    return {Kind::violation, std::move(reason), std::move(rule), enforced};
  }
  static RequestDecision allow() { return {}; }
  bool operator==(const RequestDecision&) const = default;
};

// The failure of request-target canonicalisation.
struct CanonicalizeError {
  std::string message;
  bool operator==(const CanonicalizeError&) const = default;
};

// An endpoint of a credential provider profile.
struct ProviderEndpoint {
  std::string host;  // lower case
  std::vector<std::uint16_t> ports;

  ProviderEndpoint(std::string_view host, std::vector<std::uint16_t> ports);
  bool operator==(const ProviderEndpoint&) const = default;
};

// A configured credential provider as the provider layer takes it: the
// instance name (which gives the rule key) and where the provider is reached.
struct Provider {
  std::string name;
  std::vector<ProviderEndpoint> endpoints;
  bool operator==(const Provider&) const = default;
};

// One HTTP request as request evaluation sees it.
struct L7Request {
  std::string method;
  std::string path;  // canonical path
  std::map<std::string, std::vector<std::string>> query;
  std::map<std::string, std::string> headers;
  std::optional<std::string> body;
  bool bodyComplete = false;  // the body holds the whole request body
  bool operator==(const L7Request&) const = default;
};

// The result of request routing.
struct Route {
  Endpoint primary;                 // the endpoint that decides the request
  std::vector<Endpoint> inspected;  // every inspected endpoint covering it, primary included
  std::string path;                 // canonical path
  std::map<std::string, std::vector<std::string>> query;
  bool operator==(const Route&) const = default;
};

// 127.0.0.0/8, 169.254.0.0/16 and 0.0.0.0/8, in this order.
const std::vector<IPv4Range>& blockedRanges();

}  // namespace halcyte::vizarovav
