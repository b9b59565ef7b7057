#pragma once

// JSON-RPC 2.0 envelope rules of endpoints whose protocol is json-rpc: the
// messages of a request body and the judgement of their methods against the
// endpoint's deny and allow rules. Pure functions; safe on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/policy/endpoint_verdict.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte::vizarovav {

// One message of a request body.
struct RPCMessage {
  std::optional<std::string> method;  // the "method" member when it is a string
  bool isResponse = false;            // true exactly when `method` is absent

  bool operator==(const RPCMessage&) const = default;
};

// The messages of a body (a batch, or one object as a batch of one), or
// absent when the body is not an acceptable JSON-RPC payload.
std::optional<std::vector<RPCMessage>> rpcMessages(std::string_view body);

// True when `rule` names `method`: no pattern or "*" names every method, a
// pattern with `*`, `?` or `[` is a glob, anything else must be equal.
bool rpcMethodMatches(const RPCMatcher& rule, const std::string& method);

EndpointVerdict evaluateJSONRPC(const L7Request& request, const Endpoint& endpoint);

}  // namespace halcyte::vizarovav
