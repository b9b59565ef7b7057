#pragma once

// A parsed sandbox policy, held together with the YAML text it was read from.
// It is stored and carried as that text (toJSON writes the one string) and is
// read again, and so checked again, on every load.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "Platform/core/result.h"
#include "SandboxEngine/policy/parse_error.h"
#include "SandboxEngine/policy/vizarovav_model.h"

namespace halcyte {

struct VizaRovavPolicy {
  using ParseError = vizarovav::ParseError;
  using NetworkRule = vizarovav::NetworkRule;
  using Endpoint = vizarovav::Endpoint;
  using AmbiguityKeys = vizarovav::AmbiguityKeys;
  using IPv4Range = vizarovav::IPv4Range;
  using L7Protocol = vizarovav::L7Protocol;
  using Enforcement = vizarovav::Enforcement;
  using AccessPreset = vizarovav::AccessPreset;
  using RequestMatcher = vizarovav::RequestMatcher;
  using QueryMatcher = vizarovav::QueryMatcher;
  using RPCMatcher = vizarovav::RPCMatcher;
  using GraphQLMatcher = vizarovav::GraphQLMatcher;
  using GraphQLOperation = vizarovav::GraphQLOperation;
  using MCPOptions = vizarovav::MCPOptions;
  using BinaryIdentity = vizarovav::BinaryIdentity;
  using Filesystem = vizarovav::Filesystem;
  using Middleware = vizarovav::Middleware;
  using MiddlewareOutcome = vizarovav::MiddlewareOutcome;
  using ConnectDecision = vizarovav::ConnectDecision;
  using RequestDecision = vizarovav::RequestDecision;
  using CanonicalizeError = vizarovav::CanonicalizeError;
  using ProviderEndpoint = vizarovav::ProviderEndpoint;
  using Provider = vizarovav::Provider;
  using L7Request = vizarovav::L7Request;
  using Route = vizarovav::Route;

  std::vector<NetworkRule> networkPolicies;  // in document order
  std::string source;                        // the text exactly as it was read
  std::vector<std::string> warnings;         // each text once, in order of first issue
  std::vector<Middleware> middlewares;       // sorted by order
  std::optional<Filesystem> filesystem;
  std::optional<std::string> runAsUser;
  std::optional<std::string> runAsGroup;
  std::optional<bool> landlockHardRequirement;  // true: hard_requirement, false: best_effort

  VizaRovavPolicy() = default;
  // No middlewares and the optional sections absent.
  VizaRovavPolicy(std::vector<NetworkRule> networkPolicies, std::string source, std::vector<std::string> warnings)
      : networkPolicies(std::move(networkPolicies)), source(std::move(source)), warnings(std::move(warnings)) {}

  // A copy whose rules are this policy's followed by `rules`; nothing is
  // validated, and since `source` is unchanged the added rules do not survive
  // storage.
  VizaRovavPolicy withRules(const std::vector<NetworkRule>& rules) const;

  // A copy with one layer-4 rule per provider that has endpoints, after the
  // existing rules, keyed "_provider_" and the sanitised provider name. Its
  // endpoints are managed. An endpoint whose host is not a valid host pattern
  // (such as "*" or "**") or whose port list holds 0 is left out with a
  // warning; nothing else is checked, and `source` is unchanged.
  VizaRovavPolicy withProviderLayer(const std::vector<Provider>& providers) const;

  // Reads and checks a policy document. Never throws: a bad document gives
  // the first fault found. Pure; may run on any thread.
  static Result<VizaRovavPolicy, ParseError> parse(std::string_view text);

  // The text describing the first pair of endpoints that can select the same
  // connection or request but disagree on how it is handled; absent when
  // there is none.
  static std::optional<std::string> findAmbiguity(const std::vector<NetworkRule>& rules);

  // 127.0.0.0/8, 169.254.0.0/16 and 0.0.0.0/8: never allowed by `allowed_ips`.
  static const std::vector<IPv4Range>& blockedRanges() { return vizarovav::blockedRanges(); }

  // --- YAML text ------------------------------------------------------------

  // One rule as YAML lines (every line starts with `indent`), joined with line
  // feeds and without a final one; parse reads the lines back as the rule.
  static std::string yaml(const NetworkRule& rule, std::string_view indent);

  // The source text with the rules the engine layered on for credential
  // providers ("_provider_" keys) added to its network section. Always a valid
  // policy text: when the rules cannot be added soundly, the source unchanged.
  std::string effectiveYAML() const;

  // Edits of a policy text that keep every line they do not touch; the result
  // is parsed again and a text that does not parse is never returned.
  // `rules` are lines as yaml(rule, "  ") writes them.
  static Result<std::string, ParseError> insertingRules(std::string_view rules, std::string_view policyText);
  static Result<std::string, ParseError> addingFilesystemPath(std::string_view path, bool readWrite,
                                                              std::string_view policyText);
  // A path as a plain or double-quoted YAML scalar that reads back as exactly `text`.
  static std::string yamlScalar(std::string_view text);
  // The index of the first line after `after` that is neither blank nor a comment.
  static std::optional<std::size_t> firstChild(const std::vector<std::string>& lines, std::size_t after);

  // Stored form: the source text as one JSON string. Decoding parses it again.
  nlohmann::json toJSON() const;
  static Result<VizaRovavPolicy, ParseError> fromJSON(const nlohmann::json& value);

  bool operator==(const VizaRovavPolicy&) const = default;
};

}  // namespace halcyte
