#pragma once

// A credential provider profile: a small YAML document naming the credentials
// an outside service takes (and the environment variables that carry them),
// the endpoints at which it is reached and the executables that use it. It is
// read with the sandbox policy's reader primitives, messages and paths, and
// turns into the network rule of a configured instance of the provider.
//
// Plain values; every operation is pure and may run on any thread.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte {

struct VizaRovavProviderProfile {
  struct Credential {
    std::string name;
    std::string description;
    std::vector<std::string> envVars;
    bool required = false;
    // "basic", "bearer", "header", "query", "path" or empty; absent when the
    // profile does not say.
    std::optional<std::string> authStyle;
    bool operator==(const Credential&) const = default;
  };

  std::string id;
  std::string displayName;  // the id when the profile gives none
  std::string description;
  std::vector<Credential> credentials;
  std::vector<VizaRovavPolicy::Endpoint> endpoints;
  std::vector<std::string> binaries;  // executable paths
  std::vector<std::string> warnings;  // each text once, in order of first issue

  // Reads a profile. Never throws: a bad profile gives its first fault.
  // Profiles have no size cap of their own and no ambiguity or version check.
  static Result<VizaRovavProviderProfile, VizaRovavPolicy::ParseError> parse(std::string_view text);

  // The hosts the credentials are scoped to: each endpoint host without a
  // leading "**." or "*.", in order of first appearance; hosts that still hold
  // a wildcard are skipped.
  std::vector<std::string> credentialHostScopes() const;
  // The sorted, distinct endpoint paths; empty (no path restriction) when an
  // endpoint has no path or one covering every path, or there are no endpoints.
  std::vector<std::string> credentialPathScopes() const;
  // The rule of a configured instance: key and name "_provider_" + the
  // sanitised instance name, the endpoints marked managed, the binaries.
  VizaRovavPolicy::NetworkRule networkRule(std::string_view instanceName) const;

  bool operator==(const VizaRovavProviderProfile&) const = default;
};

}  // namespace halcyte
