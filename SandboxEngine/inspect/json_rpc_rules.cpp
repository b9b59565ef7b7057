/*
 * Judges the JSON-RPC calls in a POST body against an endpoint's rules. evaluateJSONRPC first
 * settles what needs no parsing (HTTP method, missing body, size), then has rpcMessages split the
 * body, then tests each method with rpcMethodMatches, deny rules first. It returns at the first
 * message that is a response, is denied or is not allowed, so allow means that every message
 * passed.
 */
#include "SandboxEngine/inspect/json_rpc_rules.h"

#include "SandboxEngine/inspect/inspected_json.h"
#include "SandboxEngine/matching/rego_glob.h"

namespace halcyte::vizarovav {

std::optional<std::vector<RPCMessage>> rpcMessages(std::string_view body) {
  auto value = readInspectedJSON(body, JSONTopLevel::objectOrArray);
  if (!value) return std::nullopt;
  // An empty batch is refused here: with no messages, the loop in evaluateJSONRPC would judge
  // nothing and end in allow.
  if (value->is_array() && value->empty()) return std::nullopt;
  std::vector<RPCMessage> messages;
  auto add = [&](const nlohmann::json& element) {
    if (!element.is_object()) return false;
    RPCMessage message;
    if (auto found = element.find("method"); found != element.end() && found->is_string()) {
      message.method = found->get<std::string>();
    }
    if (!message.method) {
      // A method that is not a string counts as absent, so {"method":7,"result":1} is a response,
      // while {"method":7} voids the whole body.
      if (!element.contains("result") && !element.contains("error")) return false;
      message.isResponse = true;
    }
    messages.push_back(std::move(message));
    return true;
  };
  if (value->is_object()) {
    if (!add(*value)) return std::nullopt;
  } else {
    messages.reserve(value->size());
    for (const auto& element : *value) {
      if (!add(element)) return std::nullopt;
    }
  }
  return messages;
}

bool rpcMethodMatches(const RPCMatcher& rule, const std::string& method) {
  if (!rule.method || *rule.method == "*") return true;
  // The empty delimiter list falls back to `.`, so `eth*` matches eth_call but not eth.call.
  if (rule.method->find_first_of("*?[") != std::string::npos) return RegoGlob::match(*rule.method, {}, method);
  return *rule.method == method;
}

EndpointVerdict evaluateJSONRPC(const L7Request& request, const Endpoint& endpoint) {
  if (request.method != "POST") return EndpointVerdict::abstain();
  if (!request.body || request.body->empty()) return EndpointVerdict::reject("JSON-RPC request has no body");
  // The limit is inclusive. A body not marked complete is refused with the same text, even when
  // the bytes at hand fit.
  if (!request.bodyComplete || static_cast<std::int64_t>(request.body->size()) > endpoint.jsonRPCMaxBody) {
    return EndpointVerdict::reject("JSON-RPC request body exceeds the " + std::to_string(endpoint.jsonRPCMaxBody) +
                                   "-byte inspection limit");
  }
  auto messages = rpcMessages(*request.body);
  if (!messages) return EndpointVerdict::reject("request is not valid JSON-RPC");
  for (const RPCMessage& message : *messages) {
    if (message.isResponse) {
      return EndpointVerdict::reject("JSON-RPC response frames are not permitted from client to server");
    }
    const std::string& method = *message.method;
    for (const RPCMatcher& rule : endpoint.rpcDenyRules) {
      if (rpcMethodMatches(rule, method)) return EndpointVerdict::deny("JSON-RPC " + method + " blocked by deny rule");
    }
    bool allowed = false;
    for (const RPCMatcher& rule : endpoint.rpcRules) {
      if (rpcMethodMatches(rule, method)) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return EndpointVerdict::abstain("JSON-RPC " + method + " not permitted by policy");
  }
  return EndpointVerdict::allow();
}

}  // namespace halcyte::vizarovav
