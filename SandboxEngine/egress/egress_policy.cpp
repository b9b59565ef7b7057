/*
 * Decides whether a network flow is allowed, denied, spliced or intercepted. When a sandbox policy
 * is set, verdict refuses UDP, puts other flows to that policy and never reaches the rule list;
 * otherwise the first effective rule that fits protocol, port and target decides, and the default
 * action covers the rest. For intercepted flows permitsMethod repeats the same rule lookup with
 * the request method. Host names are compared in lower case without trailing dots, which relies on
 * rule domains being stored in lower case.
 */
#include "SandboxEngine/egress/egress_policy.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>

#include "SandboxEngine/egress/connection_evaluation.h"
#include "SandboxEngine/egress/inspected_ports.h"
#include "SandboxEngine/matching/ipv4_text.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

// The names a sandboxed flow is put to the sandbox policy with: its host
// names, else the dotted address alone.
std::vector<std::string> sandboxNames(const std::vector<std::string>& hostnames, std::optional<uint32_t> ip) {
  // With neither names nor an address the list stays empty. When names exist the address is not
  // added, since the callers pass it to evaluateConnect separately.
  if (!hostnames.empty() || !ip) return hostnames;
  return {ipv4String(*ip)};
}

}  // namespace

using Target = EgressPolicy::Target;
using PortSet = EgressPolicy::PortSet;
using MethodSpec = EgressPolicy::MethodSpec;
using Rule = EgressPolicy::Rule;

std::string_view rawValue(EgressPolicy::Action action) {
  switch (action) {
    case EgressPolicy::Action::allow: return "allow";
    case EgressPolicy::Action::deny: return "deny";
  }
  // A value outside the enum reads as deny, the stricter word.
  return "deny";
}

std::string_view rawValue(EgressPolicy::Proto proto) {
  switch (proto) {
    case EgressPolicy::Proto::tcp: return "tcp";
    case EgressPolicy::Proto::udp: return "udp";
    case EgressPolicy::Proto::web: return "web";
    case EgressPolicy::Proto::any: return "any";
  }
  return "any";
}

std::string_view rawValue(EgressPolicy::DefaultAction action) {
  switch (action) {
    case EgressPolicy::DefaultAction::allow: return "allow";
    case EgressPolicy::DefaultAction::deny: return "deny";
  }
  return "deny";
}

// --- Target ---

Target Target::host(std::string domain, bool includeApex) {
  // includeApex decides whether the domain itself matches; its subdomains match either way.
  Target t;
  t.kind = Kind::host;
  t.domain = std::move(domain);
  t.includeApex = includeApex;
  return t;
}

// Host bits in net do no harm to matching, because targetMatches masks the difference, but two
// targets that differ only in those bits compare as unequal.
Target Target::cidr(uint32_t net, uint32_t mask) {
  Target t;
  t.kind = Kind::cidr;
  t.net = net;
  t.mask = mask;
  return t;
}

Target Target::any() { return Target{}; }

namespace {

// The host names of one flow, normalised and scanned once per verdict rather
// than once per rule.
class FlowNames {
 public:
  // Keeps a reference, so the names must outlive this object. The caches are filled without
  // locking, so an instance belongs to one lookup on one thread.
  explicit FlowNames(const std::vector<std::string>& names) : names_(names) {}

  const std::vector<std::string>& normalized() {
    // Normalising waits until a host target asks for it, so a rule list without host targets does
    // not pay for it.
    if (!normalizedReady_) {
      normalized_.reserve(names_.size());
      for (const auto& name : names_) normalized_.push_back(EgressPolicy::normalizedHost(name));
      normalizedReady_ = true;
    }
    return normalized_;
  }

  // The address of the first name that is a strict dotted quad.
  std::optional<uint32_t> firstDottedQuad() {
    // The flag is separate because an empty quad_ is also a valid answer; without it, names that
    // hold no address would be scanned again for each CIDR rule.
    if (!quadReady_) {
      for (const auto& name : names_) {
        if ((quad_ = EgressPolicy::parseIPv4(name))) break;
      }
      quadReady_ = true;
    }
    return quad_;
  }

 private:
  const std::vector<std::string>& names_;
  std::vector<std::string> normalized_;
  bool normalizedReady_ = false;
  std::optional<uint32_t> quad_;
  bool quadReady_ = false;
};

// Returns a view into the argument, so the caller's text has to stay alive.
std::string_view withoutTrailingDotsView(std::string_view text) {
  while (!text.empty() && text.back() == '.') text.remove_suffix(1);
  return text;
}

bool targetMatches(const Target& target, std::optional<uint32_t> ip, FlowNames& names) {
  switch (target.kind) {
    case Target::Kind::any:
      return true;
    case Target::Kind::cidr: {
      // A known address wins over the names. With neither an address nor a dotted name the rule
      // does not match, whether it allows or denies.
      std::optional<uint32_t> address = ip ? ip : names.firstDottedQuad();
      return address && ((*address ^ target.net) & target.mask) == 0;
    }
    case Target::Kind::host: {
      // The domain is not lower-cased here: the readers store it so.
      const std::string_view d = withoutTrailingDotsView(target.domain);
      for (const std::string& n : names.normalized()) {
        if (target.includeApex && n == d) return true;
        // For example.com (11 characters), api.example.com (15) has the same tail and a dot at
        // index 15 - 11 - 1 = 3, so it matches. badexample.com (14) has "d" at index 2 and does
        // not. The strict size test keeps that index from wrapping.
        if (n.size() > d.size() && n.compare(n.size() - d.size(), d.size(), d) == 0 && n[n.size() - d.size() - 1] == '.') {
          return true;
        }
      }
      return false;
    }
  }
  return false;
}

}  // namespace

// Serves a single target; firstMatch shares one FlowNames over all rules instead.
bool Target::matches(std::optional<uint32_t> ip, const std::vector<std::string>& hostnames) const {
  FlowNames names(hostnames);
  return targetMatches(*this, ip, names);
}

// Compares only the fields the kind uses, so values left in the others cannot make equal targets
// differ.
bool Target::operator==(const Target& other) const {
  if (kind != other.kind) return false;
  switch (kind) {
    case Kind::any: return true;
    case Kind::host: return domain == other.domain && includeApex == other.includeApex;
    case Kind::cidr: return net == other.net && mask == other.mask;
  }
  return false;
}

// --- PortSet, MethodSpec ---

bool PortSet::contains(uint16_t port) const {
  // No ranges means every port. Otherwise both ends count, so 8000-8080 includes 8000 and 8080.
  if (ranges.empty()) return true;
  return std::any_of(ranges.begin(), ranges.end(), [port](const PortRange& r) { return r.lower <= port && port <= r.upper; });
}

MethodSpec MethodSpec::list(std::vector<std::string> names) {
  MethodSpec m;
  m.kind = Kind::list;
  m.names = std::move(names);
  return m;
}

MethodSpec MethodSpec::readOnly() {
  MethodSpec m;
  m.kind = Kind::readOnly;
  return m;
}

const std::vector<std::string>& MethodSpec::readMethods() {
  static const std::vector<std::string> methods{"GET", "HEAD", "OPTIONS"};
  return methods;
}

bool MethodSpec::contains(std::string_view method) const {
  // Only the asked method is upper-cased, so the names in a list must already be in upper case to
  // be found.
  const std::string upper = unicode::uppercased(method);
  const auto& set = kind == Kind::readOnly ? readMethods() : names;
  return std::find(set.begin(), set.end(), upper) != set.end();
}

bool MethodSpec::operator==(const MethodSpec& other) const {
  if (kind != other.kind) return false;
  // The kinds are compared first, so read-only and a list of GET, HEAD and OPTIONS are unequal
  // although they accept the same methods.
  return kind == Kind::readOnly || names == other.names;
}

// --- Rule ---

bool Rule::protoMatches(Proto flow) const {
  // A flow of unknown protocol, any, is matched by udp rules as well as tcp and web ones. Here tcp
  // and web cover the same flows; they part ways in verdict and methodAllowed.
  switch (proto) {
    case Proto::any: return true;
    case Proto::udp: return flow == Proto::udp || flow == Proto::any;
    case Proto::tcp:
    case Proto::web: return flow != Proto::udp;
  }
  return false;
}

// Tells whether a request may pass under this rule. A web deny rule with GET,POST refuses those
// two and lets PUT through, while an allow rule with the same list does the reverse. Rules that
// are not web do not judge methods and answer true.
bool Rule::methodAllowed(std::string_view method) const {
  if (proto != Proto::web) return true;
  if (!methods) return action == Action::allow;
  // An empty or "?" method is never in the list, so without this line a deny rule would let it
  // pass.
  if (action == Action::deny && (method.empty() || method == "?")) return false;
  bool listed = methods->contains(method);
  return action == Action::allow ? listed : !listed;
}

// The end is exclusive: a rule expiring at 100 no longer applies at 100.
bool Rule::isEffective(Time at) const { return enabled && (!expiresAt || at < *expiresAt); }

// --- EgressPolicy ---

EgressPolicy::EgressPolicy(DefaultAction defaultAction, std::vector<Rule> rules)
    : defaultAction(defaultAction), rules(std::move(rules)) {}

const EgressPolicy& EgressPolicy::allowAll() {
  static const EgressPolicy policy;
  return policy;
}

// The stored deny is not consulted while the sandbox policy is set, because verdict and
// permitsMethod return before they read it.
EgressPolicy::EgressPolicy(VizaRovavPolicy vizaRovav) : defaultAction(DefaultAction::deny) {
  setVizaRovav(std::make_shared<const VizaRovavPolicy>(std::move(vizaRovav)));
}

// Keeps the inspected ports in step with the policy, so a replacement has to come through here. A
// null pointer clears both.
void EgressPolicy::setVizaRovav(std::shared_ptr<const VizaRovavPolicy> policy) {
  vizaRovav_ = std::move(policy);
  // Reads the member, since the parameter is empty after the move.
  inspectedPorts_ = vizaRovav_ ? vizarovav::inspectedPorts(*vizaRovav_) : std::set<uint16_t>{};
}

bool EgressPolicy::defersToInterception() const { return vizaRovav_ != nullptr; }

bool EgressPolicy::defersToInterception(uint16_t port) const {
  return vizaRovav_ && vizarovav::hostnameEndpointCovers(*vizaRovav_, port);
}

// Explains a refusal caused by the program rather than the destination. It evaluates the
// connection again without identity or enforcement, and if that passes, names the rule whose
// binaries stood in the way. It does not check that the flow was refused, so it is meant to be
// asked about denied flows only.
std::optional<std::string> EgressPolicy::identityDenialReason(const std::vector<std::string>& hostnames,
                                                              std::optional<uint32_t> ip, uint16_t port,
                                                              std::string_view exe) const {
  if (!enforceBinaries || !vizaRovav_) return std::nullopt;
  const vizarovav::ConnectDecision decision =
      vizarovav::evaluateConnect(*vizaRovav_, sandboxNames(hostnames, ip), ip, port, std::nullopt, false);
  // The destination is refused for any program, so the identity is not the cause.
  if (decision.kind == vizarovav::ConnectDecision::Kind::deny) return std::nullopt;
  const auto& rules = vizaRovav_->networkPolicies;
  auto rule = std::find_if(rules.begin(), rules.end(), [&](const auto& r) { return r.key == decision.rule; });
  if (rule == rules.end() || rule->isManaged()) return std::nullopt;
  const std::string named = "rule `" + rule->key + "`";
  if (!rule->binaries.empty()) {
    return named + " doesn't list " + std::string(exe) + " in its binaries (the strict sandbox enforces them)";
  }
  return named + " lists no binaries, so with the strict sandbox it applies to no program (" + std::string(exe) +
         " included)";
}

// A disabled or expired rule still counts here, because only the length of the list is looked at.
bool EgressPolicy::isActive() const { return vizaRovav_ || defaultAction == DefaultAction::deny || !rules.empty(); }

// An explicit setting wins even when it is false; isActive only fills in when none was made.
bool EgressPolicy::reportsAllowed() const { return logsAllowed.value_or(isActive()); }

// Disabled rules are passed over. No current time is taken into account, so the result may already
// lie in the past.
std::optional<EgressPolicy::Time> EgressPolicy::nextExpiry() const {
  std::optional<Time> earliest;
  for (const auto& rule : rules) {
    if (!rule.enabled || !rule.expiresAt) continue;
    if (!earliest || *rule.expiresAt < *earliest) earliest = rule.expiresAt;
  }
  return earliest;
}

// List order decides, so an earlier broad rule hides a later narrow one. The target is tested last
// because it may need the names normalised. The pointer leads into rules and is valid only until
// that list changes.
const Rule* EgressPolicy::firstMatch(std::optional<uint32_t> ip, const std::vector<std::string>& hostnames, Proto proto,
                                     uint16_t port, Time now) const {
  FlowNames names(hostnames);
  for (const auto& rule : rules) {
    if (rule.isEffective(now) && rule.protoMatches(proto) && rule.ports.contains(port) &&
        targetMatches(rule.target, ip, names)) {
      return &rule;
    }
  }
  return nullptr;
}

EgressPolicy::Verdict EgressPolicy::verdict(std::optional<uint32_t> ip, const std::vector<std::string>& hostnames,
                                            Proto proto, uint16_t port,
                                            const std::optional<vizarovav::BinaryIdentity>& identity, Time now) const {
  if (!ip && std::any_of(hostnames.begin(), hostnames.end(),
                         [](const std::string& name) { return isNonCanonicalIPv4Literal(name); })) {
    return Verdict::deny;
  }
  if (vizaRovav_) {
    if (proto == Proto::udp) return Verdict::deny;
    const vizarovav::ConnectDecision decision =
        vizarovav::evaluateConnect(*vizaRovav_, sandboxNames(hostnames, ip), ip, port, identity, enforceBinaries);
    if (decision.kind == vizarovav::ConnectDecision::Kind::deny) return Verdict::deny;
    // Tested before inspect, so a flow marked for both is spliced and not intercepted.
    if (decision.tlsSkip) return Verdict::splice;
    return decision.inspect ? Verdict::mitm : Verdict::allow;
  }
  const Rule* rule = firstMatch(ip, hostnames, proto, port, now);
  if (!rule) return defaultAction == DefaultAction::allow ? Verdict::allow : Verdict::deny;
  // A web rule needs the flow intercepted, because its methods are only known once a request is
  // read.
  if (rule->action == Action::allow) return rule->proto == Proto::web ? Verdict::mitm : Verdict::allow;
  // A deny rule with methods refuses only those, so the flow has to be opened to tell them apart.
  // Without methods it is denied outright.
  return rule->proto == Proto::web && rule->methods ? Verdict::mitm : Verdict::deny;
}

bool EgressPolicy::permitsMethod(std::optional<uint32_t> ip, const std::vector<std::string>& hostnames, uint16_t port,
                                 std::string_view method, Time now) const {
  // Methods are not judged here under a sandbox policy; the rule list does not apply to it.
  if (vizaRovav_) return true;
  // Intercepted flows are TCP: the rules that qualify are exactly those whose
  // protocol matches a TCP flow (tcp, web, any), found as the verdict found them.
  const Rule* rule = firstMatch(ip, hostnames, Proto::tcp, port, now);
  // The lookup uses the time of this call, so a rule that expired after the verdict no longer
  // counts and the next match or the default decides.
  if (!rule) return defaultAction == DefaultAction::allow;
  return rule->methodAllowed(method);
}

bool EgressPolicy::operator==(const EgressPolicy& other) const {
  if (defaultAction != other.defaultAction || rules != other.rules || logsAllowed != other.logsAllowed ||
      enforceBinaries != other.enforceBinaries || inspectedPorts_ != other.inspectedPorts_) {
    return false;
  }
  // If either side has no sandbox policy, they are equal only when both have none.
  if (!vizaRovav_ || !other.vizaRovav_) return !vizaRovav_ && !other.vizaRovav_;
  // Copies often share the pointer, and comparing it first then avoids the deep comparison.
  return vizaRovav_ == other.vizaRovav_ || *vizaRovav_ == *other.vizaRovav_;
}

// --- host-name and IPv4 helpers ---

std::optional<uint32_t> EgressPolicy::parseIPv4(std::string_view text) { return halcyte::parseIPv4(text); }

std::string EgressPolicy::ipv4String(uint32_t address) { return halcyte::ipv4String(address); }

std::string EgressPolicy::withoutTrailingDots(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && text[end - 1] == '.') --end;
  return std::string(text.substr(0, end));
}

// "API.Example.com.." becomes "api.example.com", and a text of dots alone becomes empty.
std::string EgressPolicy::normalizedHost(std::string_view text) { return withoutTrailingDots(unicode::lowercased(text)); }

// True for text that parseIPv4 rejects but the system's address readers still take as an IPv4
// address, such as 127.1, and for IPv6 text that carries an IPv4 address in its last four bytes.
// Ordinary host names give false.
bool EgressPolicy::isNonCanonicalIPv4Literal(std::string_view host) {
  std::string text(host);
  // The size test leaves "[]" as it is, so brackets are removed only when something stands between
  // them.
  if (text.size() > 2 && text.front() == '[' && text.back() == ']') text = text.substr(1, text.size() - 2);
  if (text.empty() || parseIPv4(text)) return false;
  in_addr v4{};
  if (inet_aton(text.c_str(), &v4) != 0) return true;

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Restricts the call to numeric text, so no name lookup goes out and a host name simply fails.
  hints.ai_flags = AI_NUMERICHOST;
  addrinfo* result = nullptr;
  if (getaddrinfo(text.c_str(), nullptr, &hints, &result) != 0 || result == nullptr) return false;
  bool answer = false;
  if (result->ai_family == AF_INET) {
    answer = true;
  } else if (result->ai_family == AF_INET6 && result->ai_addr != nullptr) {
    sockaddr_in6 v6{};
    std::memcpy(&v6, result->ai_addr, std::min<size_t>(sizeof v6, result->ai_addrlen));  // ai_addr is a sockaddr_in6 for AF_INET6
    const unsigned char* b = v6.sin6_addr.s6_addr;
    // Ten zero bytes begin both embedded forms, ::ffff:a.b.c.d and the older ::a.b.c.d.
    bool zeroPrefix = std::all_of(b, b + 10, [](unsigned char x) { return x == 0; });
    if (zeroPrefix) {
      if (b[10] == 0xFF && b[11] == 0xFF) {
        answer = true;
      } else if (b[10] == 0 && b[11] == 0 && (b[12] != 0 || b[13] != 0 || b[14] != 0)) {
        answer = true;
      }
    }
  }
  // The branches above set answer instead of returning, so that the list is freed on each path
  // that obtained one.
  freeaddrinfo(result);
  return answer;
}

}  // namespace halcyte
