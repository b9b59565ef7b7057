#pragma once

// Sandbox policies for the engine's tests, read from YAML with the policy
// reader, so that a disagreement between reader and engine shows too.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte::testing {

// `rules` is the body of network_policies, indented by two spaces.
inline VizaRovavPolicy sandboxPolicy(const std::string& rules, const std::string& rest = "") {
  const std::string text = "version: 1\nnetwork_policies:\n" + rules + rest;
  auto result = VizaRovavPolicy::parse(text);
  if (!result) {
    ADD_FAILURE() << result.error().description() << "\n" << text;
    return {};
  }
  return std::move(result).value();
}

// Rules that the reader would refuse together as ambiguous, each read on its
// own and joined in order.
inline VizaRovavPolicy joinedSandboxPolicy(const std::vector<std::string>& parts) {
  VizaRovavPolicy joined = sandboxPolicy(parts.at(0));
  for (size_t i = 1; i < parts.size(); ++i) joined = joined.withRules(sandboxPolicy(parts[i]).networkPolicies);
  return joined;
}

}  // namespace halcyte::testing
