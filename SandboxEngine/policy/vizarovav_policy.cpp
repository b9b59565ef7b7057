/*
 * Copies a policy with extra rules and turns it into and out of its stored JSON string.
 */
#include "SandboxEngine/policy/vizarovav_policy.h"

#include <nlohmann/json.hpp>

namespace halcyte {

VizaRovavPolicy VizaRovavPolicy::withRules(const std::vector<NetworkRule>& rules) const {
  VizaRovavPolicy copy = *this;
  copy.networkPolicies.insert(copy.networkPolicies.end(), rules.begin(), rules.end());
  return copy;
}

nlohmann::json VizaRovavPolicy::toJSON() const { return source; }

Result<VizaRovavPolicy, VizaRovavPolicy::ParseError> VizaRovavPolicy::fromJSON(const nlohmann::json& value) {
  // The type check comes first because get_ref throws on a value that is not a string.
  if (!value.is_string()) return fail(ParseError{std::nullopt, "", "stored policy must be its text"});
  return parse(value.get_ref<const std::string&>());
}

}  // namespace halcyte
