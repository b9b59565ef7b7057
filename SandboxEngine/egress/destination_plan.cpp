#include "SandboxEngine/egress/destination_plan.h"

#include <algorithm>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::vizarovav {
namespace {

// More than a plain layer-4 endpoint: it names a layer-7 protocol, lists
// allowed_ips or skips TLS.
bool takesPart(const Endpoint& endpoint) {
  return (endpoint.l7 && *endpoint.l7 != L7Protocol::tcp) || !endpoint.ambiguity.allowedIPsRaw.empty() ||
         endpoint.tlsSkip;
}

Result<AddressAuthorization, DestinationDenial> allowedIPs(const std::vector<std::string>& entries) {
  std::vector<IPNet> nets;
  std::string errors;
  auto addError = [&](const std::string& text) { errors += (errors.empty() ? "" : "; ") + text; };
  for (const std::string& entry : entries) {
    auto net = IPNet::parse(entry);
    if (!net) {
      addError("invalid CIDR/IP in allowed_ips: " + entry);
    } else if (isAlwaysBlockedNet(*net)) {
      addError("allowed_ips entry " + entry +
               " falls within always-blocked range (loopback/link-local/unspecified); remove this entry \xE2\x80\x94 "
               "SSRF hardening prevents traffic to these destinations regardless of policy");
    } else {
      nets.push_back(*net);
    }
  }
  if (!errors.empty()) return fail(DestinationDenial{errors});
  return AddressAuthorization::explicitAllowedIPs(std::move(nets));
}

}  // namespace

Result<AddressAuthorization, DestinationDenial> destinationPlan(const std::vector<RuleMatch>& governing,
                                                                std::string_view host) {
  const std::string h = unicode::lowercased(host);

  // The first governing endpoint that is more than layer 4, in key order
  // (the first of equal keys), decides whether allowed_ips narrow the
  // addresses; one without them ends the scan.
  const RuleMatch* deciding = nullptr;
  for (const RuleMatch& m : governing) {
    if (takesPart(*m.endpoint) && (!deciding || keyLess(*m.key, *deciding->key))) deciding = &m;
  }
  if (deciding && !deciding->endpoint->ambiguity.allowedIPsRaw.empty()) {
    return allowedIPs(deciding->endpoint->ambiguity.allowedIPsRaw);
  }

  // A host that is itself an address (bracketed, or with one trailing dot).
  std::string_view literal = h;
  if (literal.size() >= 2 && literal.front() == '[' && literal.back() == ']') literal = literal.substr(1, literal.size() - 2);
  if (!literal.empty() && literal.back() == '.') literal.remove_suffix(1);
  if (auto address = IPAddress::parse(literal); address && !isAlwaysBlocked(*address)) {
    return AddressAuthorization::implicitIPLiteral(*address);
  }

  // An endpoint that names the host exactly on the port; every such endpoint
  // also covers the host, so it is among the governing ones.
  for (const RuleMatch& m : governing) {
    const auto& name = m.endpoint->host;
    if (name && name->find('*') == std::string::npos && *name == h) return AddressAuthorization::exactDeclaredHost();
  }
  return AddressAuthorization::defaultPublicOnly();
}

Result<AddressAuthorization, DestinationDenial> destinationPlan(const RuleSet& rules, std::string_view host, uint16_t port) {
  return destinationPlan(collectMatches(rules, host, port), host);
}

Result<AddressAuthorization, DestinationDenial> destinationPlan(const VizaRovavPolicy& policy, std::string_view host,
                                                                uint16_t port,
                                                                const std::optional<BinaryIdentity>& identity,
                                                                bool enforceBinaries) {
  return destinationPlan(ruleSet(policy, identity, enforceBinaries), host, port);
}

CredentialRewrite credentialRewrite(const VizaRovavPolicy& policy, std::string_view host, uint16_t port,
                                    std::string_view target) {
  const auto route = routedEndpoint(policy, host, port, target);
  if (!route) return {};
  return {route->primary.ambiguity.requestBodyCredentialRewrite, route->primary.ambiguity.websocketCredentialRewrite};
}

}  // namespace halcyte::vizarovav
