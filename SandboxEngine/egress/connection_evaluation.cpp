/*
 * Decides whether a TCP connection may open and under which rule, and which endpoint handles a
 * request on an inspected one. A policy is first reduced to a RuleSet, collectMatches turns that
 * into the endpoints covering a host and port, and evaluateConnect checks the address and folds
 * the matches into one decision. routedEndpoint drops the uninspected matches and lets chooseRoute
 * pick by path. Rule sets and matches hold pointers into the policy, so it must stay alive and in
 * place while they are used.
 */
#include "SandboxEngine/egress/connection_evaluation.h"

#include <algorithm>

#include "SandboxEngine/egress/address_classes.h"
#include "SandboxEngine/egress/canonical_target.h"
#include "SandboxEngine/egress/destination_plan.h"
#include "SandboxEngine/matching/ipv4_text.h"
#include "SandboxEngine/matching/rego_glob.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::vizarovav {
namespace {

// Lower-cased, trailing dots removed. Most names are already in that form, so
// the copy is made only when something changes.
struct NormalHost {
  // Backs view only when lower-casing made a copy; otherwise view refers to the caller's
  // characters. An instance must therefore not be copied or moved, and the caller's text must
  // outlive it.
  std::string owned;
  std::string_view view;

  explicit NormalHost(std::string_view text) {
    bool plain = true;
    for (unsigned char c : text) {
      if ((c >= 'A' && c <= 'Z') || c >= 0x80) {
        plain = false;
        break;
      }
    }
    if (!plain) {
      // The trimming below then works on the copy and only shortens the view: "API.Example.COM."
      // ends as "api.example.com".
      owned = unicode::lowercased(text);
      text = owned;
    }
    while (!text.empty() && text.back() == '.') text.remove_suffix(1);
    view = text;
  }
};

// Whether an endpoint host (a name, or a pattern with `*`) covers a host name
// already in normal form. The common case, an ASCII lower-case pattern, is
// read in one pass: a name compares directly, and a pattern goes to the glob
// matcher only when the name has the bytes that the pattern holds literally
// before its first and after its last special character. (The matcher's
// rewrite of "." and "/" is a prefix and suffix code, so this holds on the
// original texts.)
bool hostMatches(std::string_view pattern, std::string_view normalHost) {
  while (!pattern.empty() && pattern.back() == '.') pattern.remove_suffix(1);
  size_t first = std::string_view::npos, last = std::string_view::npos;
  bool star = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const auto c = static_cast<unsigned char>(pattern[i]);
    if ((c >= 'A' && c <= 'Z') || c >= 0x80) {
      const NormalHost normal(pattern);
      if (normal.view.find('*') == std::string_view::npos) return normal.view == normalHost;
      return RegoGlob::match(normal.view, {U'.'}, normalHost);
    }
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '{' || c == '}' || c == '\\') {
      if (first == std::string_view::npos) first = i;
      last = i;
      // Only "*" makes the pattern a glob. One with just "?" or brackets is compared as plain
      // text.
      star = star || c == '*';
    }
  }
  if (!star) return pattern == normalHost;
  const std::string_view prefix = pattern.substr(0, first);
  const std::string_view suffix = pattern.substr(last + 1);
  // For "*.example.com" the prefix is empty and the suffix is the 12 bytes ".example.com", so
  // "example.com" with 11 bytes fails on length alone. The length test comes first because it
  // keeps the substr calls in range and stops prefix and suffix from sharing bytes, as "a*a" would
  // on "a".
  if (normalHost.size() < prefix.size() + suffix.size() || normalHost.substr(0, prefix.size()) != prefix ||
      normalHost.substr(normalHost.size() - suffix.size()) != suffix) {
    return false;
  }
  return RegoGlob::match(pattern, {U'.'}, normalHost);
}

bool coversPort(const Endpoint& endpoint, uint16_t port) {
  return std::find(endpoint.ports.begin(), endpoint.ports.end(), port) != endpoint.ports.end();
}

// An endpoint with a host needs a known name. One without a host covers nothing unless one of its
// two address lists has an entry.
bool matchesNormal(const Endpoint& endpoint, const std::optional<std::string_view>& normalHost, uint16_t port) {
  if (!coversPort(endpoint, port)) return false;
  if (endpoint.host) return normalHost && hostMatches(*endpoint.host, *normalHost);
  return !endpoint.allowedIPs.empty() || !endpoint.ambiguity.allowedIPsRaw.empty();
}

bool binaryMatches(const std::string& pattern, const std::string& path) {
  if (pattern.find('*') == std::string::npos) return pattern == path;
  return RegoGlob::match(pattern, {U'/'}, path);
}

// Characters of a path selector other than "*".
size_t specificity(const std::optional<std::string>& selector) {
  if (!selector) return 0;
  size_t count = 0;
  for (std::string_view c : unicode::characters(*selector)) count += c != "*";
  return count;
}

}  // namespace

bool keyLess(const std::string& a, const std::string& b) { return a < b; }  // char_traits<char> compares as unsigned bytes

bool matches(const Endpoint& endpoint, const std::optional<std::string_view>& host, uint16_t port) {
  if (!host) return matchesNormal(endpoint, std::nullopt, port);
  const NormalHost normal(*host);
  return matchesNormal(endpoint, normal.view, port);
}

bool applies(const NetworkRule& rule, const std::optional<BinaryIdentity>& identity, bool enforce) {
  if (!enforce || rule.isManaged()) return true;
  // Under enforcement an unmanaged rule that lists no executables applies to nobody, rather than
  // to everybody.
  if (!identity || rule.binaries.empty()) return false;
  const std::vector<std::string> chain = identity->chain();
  for (const std::string& pattern : rule.binaries) {
    for (const std::string& path : chain) {
      if (binaryMatches(pattern, path)) return true;
    }
  }
  return false;
}

std::vector<RequestMatcher> allowMatchers(const Endpoint& endpoint) {
  // A preset replaces the endpoint's own rules; the two are not merged.
  if (!endpoint.access) return endpoint.rules;
  std::vector<RequestMatcher> result;
  for (std::string& method : presetMethods(*endpoint.access, endpoint.l7 == L7Protocol::websocket)) {
    result.push_back(RequestMatcher{std::move(method), "**", {}});
  }
  return result;
}

RuleSet ruleSet(const VizaRovavPolicy& policy) {
  RuleSet rules;
  rules.reserve(policy.networkPolicies.size());
  for (const NetworkRule& rule : policy.networkPolicies) rules.push_back(&rule);
  return rules;
}

RuleSet ruleSet(const VizaRovavPolicy& policy, const std::optional<BinaryIdentity>& identity, bool enforce) {
  RuleSet rules;
  for (const NetworkRule& rule : policy.networkPolicies) {
    if (applies(rule, identity, enforce)) rules.push_back(&rule);
  }
  return rules;
}

std::vector<RuleMatch> collectMatches(const RuleSet& rules, const std::optional<std::string_view>& host, uint16_t port) {
  // Normalised once for all endpoints. It is built in place because its view may point into its
  // own string, and it must live until the loop ends.
  std::optional<NormalHost> normal;
  if (host) normal.emplace(*host);
  const std::optional<std::string_view> normalView = normal ? std::optional<std::string_view>(normal->view) : std::nullopt;
  std::vector<RuleMatch> result;
  for (const NetworkRule* rule : rules) {
    for (const Endpoint& endpoint : rule->endpoints) {
      if (matchesNormal(endpoint, normalView, port)) result.push_back({&rule->key, &endpoint});
    }
  }
  return result;
}

ConnectDecision evaluateConnect(const RuleSet& rules, const std::optional<std::string_view>& host,
                                std::optional<uint32_t> ip, uint16_t port) {
  const std::vector<RuleMatch> found = collectMatches(rules, host, port);
  // The label also serves as the host given to destinationPlan, so a flow without a name is
  // planned as an address literal. "?" cannot get that far, since it stands for an absent ip.
  const std::string label = host ? std::string(*host) : ip ? ipv4String(*ip) : "?";
  if (found.empty()) return ConnectDecision::deny("no network policy allows " + label + ":" + std::to_string(port));

  if (ip) {
    // A managed endpoint only lifts the narrowing to public or listed
    // addresses: the always-blocked class and the control-plane ports stay
    // refused for every flow.
    const bool managed = std::any_of(found.begin(), found.end(), [](const RuleMatch& m) { return m.endpoint->managed; });
    AddressAuthorization authorization = AddressAuthorization::exactDeclaredHost();
    if (!managed) {
      auto plan = destinationPlan(found, label);
      // A deciding allowed_ips list with an invalid or always-blocked entry fails here, before the
      // address itself is checked.
      if (!plan) return ConnectDecision::deny(plan.error().reason);
      authorization = std::move(plan).value();
    }
    auto admitted = validateDestination(authorization, label, port, {IPAddress::v4(*ip)});
    if (!admitted) return ConnectDecision::deny(admitted.error().reason);
  }

  // found is not empty here, so front() is valid. The smallest key names the decision, while both
  // flags gather over all matches: a plain "alpha" and a REST "zeta" together give allow alpha
  // with inspect set.
  const std::string* key = found.front().key;
  bool inspect = false;
  bool tlsSkip = false;
  for (const RuleMatch& m : found) {
    if (keyLess(*m.key, *key)) key = m.key;
    inspect = inspect || (m.endpoint->l7 && *m.endpoint->l7 != L7Protocol::tcp);
    tlsSkip = tlsSkip || m.endpoint->tlsSkip;
  }
  return ConnectDecision::allow(*key, inspect, tlsSkip);
}

ConnectDecision evaluateConnect(const VizaRovavPolicy& policy, const std::vector<std::string>& hostnames,
                                std::optional<uint32_t> ip, uint16_t port,
                                const std::optional<BinaryIdentity>& identity, bool enforceBinaries) {
  const RuleSet rules = enforceBinaries ? ruleSet(policy, identity, true) : ruleSet(policy);
  // The host names in order, then the address (or no host at all); the
  // first allow decides, else the last candidate's denial.
  for (const std::string& name : hostnames) {
    // Each name is checked together with the address, so a covered name that may not reach this
    // address counts as a denial and the next name is tried.
    ConnectDecision decision = evaluateConnect(rules, std::string_view(name), ip, port);
    if (decision.kind == ConnectDecision::Kind::allow) return decision;
  }
  const std::string dotted = ip ? ipv4String(*ip) : std::string();
  ConnectDecision last = evaluateConnect(rules, ip ? std::optional<std::string_view>(dotted) : std::nullopt, ip, port);
  if (last.kind == ConnectDecision::Kind::allow || !enforceBinaries) return last;
  last.reason += identity ? " for " + identity->exe : std::string(" (no attested binary identity)");
  return last;
}

std::vector<RuleMatch> inspectedMatches(const std::vector<RuleMatch>& matches) {
  std::vector<RuleMatch> result;
  for (const RuleMatch& m : matches) {
    if (m.endpoint->l7 && *m.endpoint->l7 != L7Protocol::tcp) result.push_back(m);
  }
  return result;
}

RoutingChoice chooseRoute(const std::vector<RuleMatch>& inspected, std::string_view path) {
  RoutingChoice choice;
  std::vector<RuleMatch> ordered = inspected;
  // Sorts a copy, since choice.inspected must keep match order. Stability keeps endpoints of equal
  // keys in match order, which settles ties below.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](const RuleMatch& a, const RuleMatch& b) { return keyLess(*a.key, *b.key); });
  size_t best = 0;
  for (const RuleMatch& m : ordered) {
    if (!CanonicalTarget::pathSelector(m.endpoint->path, path)) continue;
    const size_t s = specificity(m.endpoint->path);
    // ">=" lets a later match replace an equal one, so on equal specificity the greatest key wins,
    // and within one key the last endpoint.
    if (!choice.primary.endpoint || s >= best) {
      choice.primary = m;
      best = s;
    }
  }
  for (const RuleMatch& m : inspected) {
    if (CanonicalTarget::pathSelector(m.endpoint->path, path)) choice.inspected.push_back(m);
  }
  return choice;
}

std::optional<Route> routedEndpoint(const VizaRovavPolicy& policy, std::string_view host, uint16_t port,
                                    std::string_view target) {
  // No identity filter applies here. The matches point into the policy, so the temporary rule set
  // may go away.
  const std::vector<RuleMatch> inspected = inspectedMatches(collectMatches(ruleSet(policy), host, port));
  if (inspected.empty()) return std::nullopt;
  // The path picks the endpoint but must be canonical first, so this option cannot wait for the
  // choice: one inspected match that allows encoded slashes sets it for the whole request.
  const bool encodedSlash =
      std::any_of(inspected.begin(), inspected.end(), [](const RuleMatch& m) { return m.endpoint->allowEncodedSlash; });
  auto canonical = CanonicalTarget::canonicalize(target, encodedSlash);
  if (!canonical) return std::nullopt;
  const RoutingChoice choice = chooseRoute(inspected, canonical->path);
  if (!choice.primary.endpoint) return std::nullopt;
  Route route;
  route.primary = *choice.primary.endpoint;
  for (const RuleMatch& m : choice.inspected) route.inspected.push_back(*m.endpoint);
  route.path = std::move(canonical->path);
  route.query = std::move(canonical->query);
  return route;
}

}  // namespace halcyte::vizarovav
