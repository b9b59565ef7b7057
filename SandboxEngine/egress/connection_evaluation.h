#pragma once

// Connection evaluation and request routing of a sandbox policy. At
// connection level a TCP flow to a port is denied with a reason or allowed
// under a named rule (as is, intercepted for inspection, or spliced); at
// request level an intercepted request is routed to the endpoint that decides
// it. The identity rule filter, endpoint coverage and the effective REST allow
// rules are shared with the other evaluators.
//
// Everything is a pure function of the policy value and the arguments;
// nothing is cached and every call may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte::vizarovav {

// Whether `endpoint` covers the host name (absent: unknown) and port. Host
// names compare lower-cased and without trailing dots; a host with `*` is a
// glob over "."-separated labels. A host-less endpoint covers every name on
// its ports when it lists allowed_ips.
bool matches(const Endpoint& endpoint, const std::optional<std::string_view>& host, uint16_t port);

// The identity rule filter: true when enforcement is off, the rule is
// managed, or one of its executable patterns matches the identity's chain.
bool applies(const NetworkRule& rule, const std::optional<BinaryIdentity>& identity, bool enforce);

// The endpoint's REST allow rules: its own, or one rule per method of its
// access preset, each with path "**".
std::vector<RequestMatcher> allowMatchers(const Endpoint& endpoint);

ConnectDecision evaluateConnect(const VizaRovavPolicy& policy, const std::vector<std::string>& hostnames,
                                std::optional<uint32_t> ip, uint16_t port,
                                const std::optional<BinaryIdentity>& identity, bool enforceBinaries);

// Absent when no inspected endpoint covers the host and port, the target does
// not canonicalise, or no inspected endpoint selects its path.
std::optional<Route> routedEndpoint(const VizaRovavPolicy& policy, std::string_view host, uint16_t port,
                                    std::string_view target);

// --- shared by the evaluators of this folder ---

// The rules an evaluation works on, in policy order.
using RuleSet = std::vector<const NetworkRule*>;
RuleSet ruleSet(const VizaRovavPolicy& policy);
// The rules that survive the identity rule filter.
RuleSet ruleSet(const VizaRovavPolicy& policy, const std::optional<BinaryIdentity>& identity, bool enforce);

// One covering endpoint with the key of its rule.
struct RuleMatch {
  const std::string* key = nullptr;
  const Endpoint* endpoint = nullptr;
};

// Every covering endpoint, rule by rule and endpoint by endpoint.
std::vector<RuleMatch> collectMatches(const RuleSet& rules, const std::optional<std::string_view>& host, uint16_t port);

// The single-host step over a rule set.
ConnectDecision evaluateConnect(const RuleSet& rules, const std::optional<std::string_view>& host,
                                std::optional<uint32_t> ip, uint16_t port);

// Request routing over the inspected matches of a request.
struct RoutingChoice {
  std::vector<RuleMatch> inspected;  // inspected matches that select the path, in match order
  RuleMatch primary;                 // absent endpoint: no inspected match selects the path
};
// `inspected` are the inspected matches in match order, `path` the canonical path.
RoutingChoice chooseRoute(const std::vector<RuleMatch>& inspected, std::string_view path);

// The matches whose endpoint names a protocol other than tcp.
std::vector<RuleMatch> inspectedMatches(const std::vector<RuleMatch>& matches);

// Key order: byte-wise over UTF-8, a prefix first.
bool keyLess(const std::string& a, const std::string& b);

}  // namespace halcyte::vizarovav
