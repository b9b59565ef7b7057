/*
 * Decides whether a request to a host and port is permitted by the layer-7 endpoints that cover
 * it. evaluateRequest collects those endpoints, canonicalizes the target, chooses a primary
 * endpoint from the canonical path, and passes the request to walkInspected or, for an MCP
 * primary, to evaluateMCPRequest. Both combine the verdicts of several endpoints into one
 * decision, which also says whether it is enforced or only audited. Canonicalization must come
 * first, so that routing and rule matching see the same path. Two further functions route a target
 * on their own to answer questions about protocol upgrades.
 */
#include "SandboxEngine/egress/request_evaluation.h"

#include <algorithm>

#include "SandboxEngine/egress/canonical_target.h"
#include "SandboxEngine/inspect/graphql_rules.h"
#include "SandboxEngine/inspect/json_rpc_rules.h"
#include "SandboxEngine/matching/rego_glob.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::vizarovav {
namespace {

bool enforces(const Endpoint& endpoint) { return endpoint.enforcement == Enforcement::enforce; }

// Each wanted parameter must be present, and at least one of its values must match at least one of
// its globs. With globs "a" and "b", the query tag=x&tag=b matches through its second value.
// Parameters that the matcher does not name are ignored, and an empty `wanted` matches any query.
bool queryMatches(const std::map<std::string, QueryMatcher>& wanted,
                  const std::map<std::string, std::vector<std::string>>& query) {
  for (const auto& entry : wanted) {
    const std::vector<std::string>& globs = entry.second.globs;
    auto values = query.find(entry.first);
    if (values == query.end()) return false;
    const bool any = std::any_of(values->second.begin(), values->second.end(), [&](const std::string& value) {
      return std::any_of(globs.begin(), globs.end(),
                         [&](const std::string& glob) { return RegoGlob::match(glob, {U'.'}, value); });
    });
    if (!any) return false;
  }
  return true;
}

// Deny rules run first, so a request matching both kinds is denied. Without a match the verdict is
// an abstention with no reason, which leaves the wording to the caller's "not permitted by
// policy".
EndpointVerdict evaluateREST(const L7Request& request, const Endpoint& endpoint) {
  for (const RequestMatcher& rule : endpoint.denyRules) {
    if (matcherMatches(rule, request)) return EndpointVerdict::deny(request.method + " " + request.path + " blocked by deny rule");
  }
  for (const RequestMatcher& rule : allowMatchers(endpoint)) {
    if (matcherMatches(rule, request)) return EndpointVerdict::allow();
  }
  return EndpointVerdict::abstain();
}

// Serves direct callers of evaluate: evaluateRequest sends an MCP primary to evaluateMCPRequest,
// and walkInspected skips MCP endpoints under any other primary. The first unit that is denied or
// not allowed settles the verdict for the whole request.
EndpointVerdict evaluateMCP(const L7Request& request, const Endpoint& endpoint, const MCPInspection& mcp) {
  auto info = mcp.transportInspect(request, endpoint);
  if (!info) return EndpointVerdict::deny(info.error().reason);
  for (const MCPUnit& unit : mcp.units(info.value())) {
    if (mcp.denies(unit, request.method, endpoint)) return EndpointVerdict::deny("MCP request blocked by deny rule");
    if (!mcp.allows(unit, request.method, endpoint)) return EndpointVerdict::abstain();
  }
  return EndpointVerdict::allow();
}

// The REST and WebSocket walk: a reject ends it, the first denial beats any
// allowance, abstain texts are notes. The first denial names the reason; it
// is enforced when the primary or any denying endpoint of the walk enforces,
// so an audit-mode denial never hides an enforcing one behind it.
RequestDecision walkInspected(const L7Request& request, const RuleMatch& primary,
                              const std::vector<RuleMatch>& inspected, bool enforced, const MCPInspection& mcp) {
  // Every match handed to this walk must have a layer-7 protocol, because `l7` is dereferenced
  // without a check here and in the loop.
  const L7Protocol primaryProtocol = *primary.endpoint->l7;
  std::optional<RequestDecision> denial;
  bool allowed = false;
  std::optional<std::string> note;
  for (const RuleMatch& m : inspected) {
    const L7Protocol protocol = *m.endpoint->l7;
    const bool always = protocol == L7Protocol::rest || protocol == L7Protocol::websocket;
    // REST and WebSocket endpoints are heard under any primary, the others only when they share
    // its protocol. A GraphQL endpoint is thus skipped while the primary is REST.
    if (!always && protocol != primaryProtocol) continue;
    const EndpointVerdict verdict = evaluate(request, *m.endpoint, mcp);
    switch (verdict.kind) {
      case EndpointVerdict::Kind::reject:
        // A reject is enforced even on an audited endpoint, and it replaces a denial found earlier
        // in the walk.
        return RequestDecision::violation(verdict.reason.value_or(""), *m.key, true);
      case EndpointVerdict::Kind::deny:
        if (!denial) {
          denial = RequestDecision::violation(verdict.reason.value_or(""), *m.key, enforced || enforces(*m.endpoint));
        } else if (enforces(*m.endpoint)) {
          denial->enforced = true;
        }
        break;
      case EndpointVerdict::Kind::abstain:
        if (verdict.reason && !note) note = verdict.reason;
        break;
      case EndpointVerdict::Kind::allow:
        allowed = true;
        break;
    }
  }
  if (denial) return *denial;
  if (allowed) return RequestDecision::allow();
  if (note) return RequestDecision::violation(*note, *primary.key, enforced);
  return RequestDecision::violation(request.method + " " + request.path + " not permitted by policy", *primary.key,
                                    enforced);
}

RequestDecision evaluateRequest(const RuleSet& rules, std::string_view host, uint16_t port, std::string_view method,
                                std::string_view target, const std::map<std::string, std::string>& headers,
                                const std::optional<std::string>& body, bool bodyComplete, const MCPInspection& mcp) {
  const std::vector<RuleMatch> inspected = inspectedMatches(collectMatches(rules, host, port));
  // No inspected endpoint covers this host and port, so there are no layer-7 rules to hold the
  // request against.
  if (inspected.empty()) return RequestDecision::allow();
  // The endpoint cannot be chosen before the path is canonical, so the option is on if any
  // candidate has it. The check after routing then applies the chosen endpoint's own setting.
  const bool encodedSlash =
      std::any_of(inspected.begin(), inspected.end(), [](const RuleMatch& m) { return m.endpoint->allowEncodedSlash; });
  auto canonical = CanonicalTarget::canonicalize(target, encodedSlash);
  if (!canonical) {
    // No endpoint has been chosen yet, so the violation carries no key, and it is enforced
    // whatever the endpoints' modes.
    return RequestDecision::violation(std::string(method) + " rejected: " + canonical.error().message, std::nullopt, true);
  }
  const std::string upper = unicode::uppercased(method);
  const RoutingChoice choice = chooseRoute(inspected, canonical->path);
  if (!choice.primary.endpoint) {
    // The list is known not to be empty here, so its first key can stand in for the missing
    // primary.
    return RequestDecision::violation(upper + " " + canonical->path + ": no L7 endpoint path matched request",
                                      *inspected.front().key, true);
  }
  // Suppose the option is set on an endpoint for /a but not on one for /b. A request for /b/x%2Fy
  // passes canonicalization because of the first and is refused here because of the second. The
  // search is case-sensitive and so relies on the canonical path spelling the escape as "%2F".
  if (encodedSlash && !choice.primary.endpoint->allowEncodedSlash &&
      canonical->path.find("%2F") != std::string::npos) {
    return RequestDecision::violation(upper + " rejected: encoded '/' is not allowed on this endpoint",
                                      *choice.primary.key, true);
  }
  // Path and query are moved out, so `canonical` must not be read after this. The method is stored
  // in upper case because matcherMatches uppercases only the rule's side.
  L7Request request{upper, std::move(canonical->path), std::move(canonical->query), headers, body, bodyComplete};
  const bool enforced = enforces(*choice.primary.endpoint);
  if (choice.primary.endpoint->l7 == L7Protocol::mcp) {
    return evaluateMCPRequest(request, choice.primary, choice.inspected, enforced, mcp);
  }
  return walkInspected(request, choice.primary, choice.inspected, enforced, mcp);
}

struct HeaderField {
  std::string name;  // trimmed, lower case
  std::string value;  // trimmed, lower case
};

std::string normalField(std::string_view text) { return unicode::lowercased(unicode::trimHorizontalSpace(text)); }

// Reading starts after the first CRLF, which skips the request line; a head without a CRLF gives
// no fields. Lines without a colon, such as the empty one that ends the head, are dropped.
// Repeated names stay separate entries in their original order, and "Upgrade: H2C" becomes
// "upgrade" and "h2c".
std::vector<HeaderField> headerFields(std::string_view head) {
  std::vector<HeaderField> fields;
  size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const size_t end = head.find("\r\n", start);
    const std::string_view line = head.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const size_t colon = line.find(':');
    if (colon != std::string_view::npos) fields.push_back({normalField(line.substr(0, colon)), normalField(line.substr(colon + 1))});
    start = end;
  }
  return fields;
}

std::vector<std::string> commaElements(std::string_view value) {
  std::vector<std::string> elements;
  size_t start = 0;
  // The bound includes the size so that an empty value or a trailing comma yields an empty last
  // piece, which is then dropped. "keep-alive, , Upgrade" gives "keep-alive" and "upgrade".
  while (start <= value.size()) {
    const size_t comma = value.find(',', start);
    const std::string_view piece = value.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::string element = normalField(piece);
    if (!element.empty()) elements.push_back(std::move(element));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return elements;
}

}  // namespace

bool matcherMatches(const RequestMatcher& matcher, const L7Request& request) {
  const std::string method = unicode::uppercased(matcher.method);
  // A GET rule also covers HEAD, for deny rules as well as allow rules, but a HEAD rule does not
  // cover GET. The request's method must already be in upper case.
  if (!(method == "*" || method == request.method || (request.method == "HEAD" && method == "GET"))) return false;
  if (matcher.path != "**" && !RegoGlob::match(matcher.path, {U'/'}, request.path)) return false;
  return queryMatches(matcher.query, request.query);
}

EndpointVerdict evaluate(const L7Request& request, const Endpoint& endpoint, const MCPInspection& mcp) {
  if (!endpoint.l7) return EndpointVerdict::abstain();
  switch (*endpoint.l7) {
    case L7Protocol::graphql: return evaluateGraphQL(request, endpoint);
    case L7Protocol::jsonRPC: return evaluateJSONRPC(request, endpoint);
    case L7Protocol::tcp: return EndpointVerdict::abstain();
    case L7Protocol::mcp: return evaluateMCP(request, endpoint, mcp);
    case L7Protocol::rest:
    case L7Protocol::websocket: return evaluateREST(request, endpoint);
  }
  // Reached only if the stored value is none of the listed protocols; abstaining then grants
  // nothing.
  return EndpointVerdict::abstain();
}

RequestDecision evaluateMCPRequest(const L7Request& request, const RuleMatch& primary,
                                   const std::vector<RuleMatch>& inspected, bool enforced, const MCPInspection& mcp) {
  // The message is read once, with the primary endpoint, and the resulting units are judged by all
  // MCP endpoints of the walk. A failure to read it is enforced even when the primary only audits.
  auto info = mcp.transportInspect(request, *primary.endpoint);
  if (!info) return RequestDecision::violation(info.error().reason, *primary.key, true);
  // The first finding decides the reason. An enforced one ends the decision at
  // once; an audited one lets the walk go on only to learn whether a later
  // endpoint enforces a denial of the request: that makes the first denial
  // enforced, or takes the place of an audited "not permitted".
  std::optional<RequestDecision> finding;
  bool findingIsDenial = false;
  // Records a denial and returns whether the walk can stop. After an audited denial under key A,
  // an enforced one under key B leaves A's reason and key in place and only turns enforcement on.
  // After an audited "not permitted", an enforced denial takes over reason and key, while an
  // audited denial changes nothing.
  auto deny = [&](std::string reason, const std::string& key, bool strict) {
    if (!finding || (!findingIsDenial && strict)) {
      finding = RequestDecision::violation(std::move(reason), key, strict);
      findingIsDenial = true;
    } else if (strict && findingIsDenial) {
      finding->enforced = true;
    }
    return finding->enforced;
  };
  for (const MCPUnit& unit : mcp.units(info.value())) {
    const std::string label = unit.call ? "MCP " + unit.call->method + (unit.call->tool ? " " + *unit.call->tool : "")
                                        : request.method + " " + request.path;
    bool allowed = false;
    bool denied = false;
    for (const RuleMatch& m : inspected) {
      // An enforcing primary makes every denial strict, even one from an endpoint that only
      // audits.
      const bool strict = enforced || enforces(*m.endpoint);
      switch (*m.endpoint->l7) {
        case L7Protocol::graphql:
        case L7Protocol::jsonRPC:
        case L7Protocol::tcp:
          // These endpoints have no say over an MCP request: they neither allow a unit nor deny
          // it.
          break;
        case L7Protocol::mcp:
          if (mcp.denies(unit, request.method, *m.endpoint)) {
            denied = true;
            if (deny(label + " blocked by deny rule", *m.key, strict)) return *finding;
            break;
          }
          allowed = allowed || mcp.allows(unit, request.method, *m.endpoint);
          break;
        case L7Protocol::rest:
        case L7Protocol::websocket: {
          // This verdict is on the whole HTTP request and not on the unit, so an allowance here
          // counts for each unit in turn.
          const EndpointVerdict verdict = evaluate(request, *m.endpoint, mcp);
          if (verdict.kind == EndpointVerdict::Kind::deny) {
            denied = true;
            if (deny(verdict.reason.value_or(""), *m.key, strict)) return *finding;
            break;
          }
          if (verdict.kind == EndpointVerdict::Kind::reject) {
            return RequestDecision::violation(verdict.reason.value_or(""), *m.key, true);
          }
          allowed = allowed || verdict.kind == EndpointVerdict::Kind::allow;
          break;
        }
      }
    }
    // Each unit needs its own allowance from some endpoint; one permitted unit does not carry the
    // others. Only the first shortfall is recorded, and under an audited primary the walk goes on
    // to the next unit.
    if (!allowed && !denied && !finding) {
      finding = RequestDecision::violation(label + " not permitted by policy", *primary.key, enforced);
      if (enforced) return *finding;
    }
  }
  if (finding) return *finding;
  return RequestDecision::allow();
}

RequestDecision evaluateRequest(const VizaRovavPolicy& policy, std::string_view host, uint16_t port,
                                std::string_view method, std::string_view target,
                                const std::map<std::string, std::string>& headers,
                                const std::optional<std::string>& body, bool bodyComplete,
                                const std::optional<BinaryIdentity>& identity, bool enforceBinaries,
                                const MCPInspection& mcp) {
  // The identity matters only when binaries are enforced; otherwise it is ignored.
  const RuleSet rules = enforceBinaries ? ruleSet(policy, identity, true) : ruleSet(policy);
  return evaluateRequest(rules, host, port, method, target, headers, body, bodyComplete, mcp);
}

// Returns the text with which to refuse an upgrade, or nothing when the target has no route or the
// upgrade raises no objection. The caller passes the raw header block, starting with the request
// line.
std::optional<std::string> unsupportedUpgradeDetail(const VizaRovavPolicy& policy, std::string_view host,
                                                    uint16_t port, std::string_view target,
                                                    std::string_view headerBlock,
                                                    const std::optional<BinaryIdentity>& identity,
                                                    bool enforceBinaries) {
  const std::vector<HeaderField> fields = headerFields(headerBlock);
  std::optional<Route> route;
  if (enforceBinaries) {
    // routedEndpoint takes a policy, so the rules that apply to this identity are copied into a
    // temporary one. It is gone after this block, so `route` must hold its endpoint itself and not
    // point into the policy.
    VizaRovavPolicy restricted;
    for (const NetworkRule* rule : ruleSet(policy, identity, true)) restricted.networkPolicies.push_back(*rule);
    route = routedEndpoint(restricted, host, port, target);
  } else {
    route = routedEndpoint(policy, host, port, target);
  }
  if (!route) return std::nullopt;

  std::vector<const HeaderField*> upgrades;
  bool connectionUpgrade = false;
  for (const HeaderField& field : fields) {
    if (field.name == "upgrade") upgrades.push_back(&field);
    if (field.name == "connection") {
      const auto elements = commaElements(field.value);
      // Connection may appear more than once; "upgrade" in any of its lists is enough.
      connectionUpgrade = connectionUpgrade || std::find(elements.begin(), elements.end(), "upgrade") != elements.end();
    }
  }
  // The h2c refusal applies to each routed protocol, REST and WebSocket included, but only when
  // Connection names the upgrade. "Connection: Upgrade, HTTP2-Settings" with "Upgrade: h2c" is
  // refused here.
  if (connectionUpgrade) {
    for (const HeaderField* field : upgrades) {
      const auto elements = commaElements(field->value);
      if (std::find(elements.begin(), elements.end(), "h2c") != elements.end()) {
        return "HTTP/2 cleartext upgrade (h2c) is not supported for L7-inspected endpoints";
      }
    }
  }
  if (upgrades.empty()) return std::nullopt;
  // From here an Upgrade header alone is enough, whether or not Connection names it. REST and
  // WebSocket routes fall to the default and raise no objection.
  switch (*route->primary.l7) {
    case L7Protocol::mcp:
    case L7Protocol::jsonRPC: return "HTTP upgrade is not supported for JSON-RPC or MCP endpoints";
    case L7Protocol::graphql:
      return "HTTP upgrade is not supported for GraphQL endpoints; serve GraphQL over WebSocket from a separate "
             "protocol: websocket endpoint on another path or port";
    default: return std::nullopt;
  }
}

// Takes no identity, so the route is sought in the whole policy. A target without a route gives
// false.
bool routesToWebSocket(const VizaRovavPolicy& policy, std::string_view host, uint16_t port, std::string_view target) {
  const auto route = routedEndpoint(policy, host, port, target);
  return route && route->primary.l7 == L7Protocol::websocket;
}

}  // namespace halcyte::vizarovav
