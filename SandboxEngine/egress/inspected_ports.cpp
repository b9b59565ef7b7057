/*
 * Both questions are settled by walking each endpoint of each network rule; neither asks which
 * host or binary a flow belongs to, so a single endpoint decides a port for the whole policy.
 */
#include "SandboxEngine/egress/inspected_ports.h"

#include <algorithm>

#include "SandboxEngine/egress/ip_address.h"

namespace halcyte::vizarovav {

std::set<uint16_t> inspectedPorts(const VizaRovavPolicy& policy) {
  std::set<uint16_t> ports;
  const bool hasMiddlewares = !policy.middlewares.empty();
  for (const NetworkRule& rule : policy.networkPolicies) {
    for (const Endpoint& endpoint : rule.endpoints) {
      if (endpoint.tlsSkip || endpoint.l7 == L7Protocol::tcp) continue;
      // A policy with middlewares makes its endpoints without a layer-7 protocol count too,
      // whether or not a middleware selects their host.
      if (!endpoint.l7 && !hasMiddlewares) continue;
      ports.insert(endpoint.ports.begin(), endpoint.ports.end());
    }
  }
  return ports;
}

bool hostnameEndpointCovers(const VizaRovavPolicy& policy, uint16_t port) {
  for (const NetworkRule& rule : policy.networkPolicies) {
    for (const Endpoint& endpoint : rule.endpoints) {
      // Parsing also strips brackets, so a host written as [::1] counts as an address here.
      if (!endpoint.host || IPAddress::parse(*endpoint.host)) continue;
      if (std::find(endpoint.ports.begin(), endpoint.ports.end(), port) != endpoint.ports.end()) return true;
    }
  }
  return false;
}

}  // namespace halcyte::vizarovav
