#pragma once

// Two questions that the egress policy and the virtual switch ask of a whole
// sandbox policy before interception: which ports are inspected, and whether
// a port is covered by an endpoint that names a host rather than an address
// (so that only interception can reveal what the flow is for).

#include <cstdint>
#include <set>

#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte::vizarovav {

// The ports of every endpoint that does not skip TLS, does not speak tcp, and
// names a layer-7 protocol or sits in a policy with middlewares.
std::set<uint16_t> inspectedPorts(const VizaRovavPolicy& policy);

// Whether an endpoint lists `port` and has a host that is not an address literal.
bool hostnameEndpointCovers(const VizaRovavPolicy& policy, uint16_t port);

}  // namespace halcyte::vizarovav
