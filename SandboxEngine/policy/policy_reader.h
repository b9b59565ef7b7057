#pragma once

// The reading context of one policy document: it walks the YAML node tree,
// checks each node with a few primitives whose messages are fixed, names
// every fault by the node's line and a dotted path, and collects warnings.
//
// The reader is strict: the first fault ends the read. Internally a fault is
// thrown as a ReaderFault, which never leaves the policy reader:
// VizaRovavPolicy::parse catches it and returns the ParseError, so no caller
// sees an exception. Made fresh for each document, used on one thread.
//
// The section readers are grouped by file: hosts, ports and address ranges
// (policy_reader_values.cpp), layer-7 rule bodies (policy_reader_l7.cpp),
// rules and endpoints (policy_reader_rules.cpp), middlewares
// (policy_reader_middlewares.cpp), and the document's own sections
// (vizarovav_parse.cpp).

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/policy/parse_error.h"
#include "SandboxEngine/policy/vizarovav_model.h"
#include "SandboxEngine/policy/yaml_document.h"

namespace halcyte {
struct VizaRovavPolicy;
}

namespace halcyte::vizarovav {

// A policy is a hand-written document of rules; 4 MiB leaves room for
// thousands of endpoints while bounding the reader's and the pairwise
// ambiguity check's work. Every reader of policy text applies it.
inline constexpr std::size_t kMaxPolicyBytes = 4u << 20;

// Rules that the engine adds for credential providers carry keys with this
// prefix; an author's document may not use it.
inline constexpr std::string_view kProviderKeyPrefix = "_provider_";

// Whether a read refuses "_provider_" rule keys. VizaRovavPolicy::parse always
// does; only texts the engine itself composed from a parsed policy and its
// provider layer (the effective policy text) are read with them allowed.
enum class ProviderKeys { reserved, allowed };
Result<VizaRovavPolicy, ParseError> parsePolicy(std::string_view text, ProviderKeys providerKeys);

// "_provider_" followed by the instance name lower-cased, with every character
// that is neither a Unicode letter nor a Unicode number replaced by "_".
std::string providerRuleKey(std::string_view instanceName);

struct ReaderFault {
  ParseError error;
};

// The most endpoints all network policies together may hold. Aliases let a
// few kilobytes of text name hundreds of thousands of endpoints; far fewer are
// ever written by hand, and the cap keeps every document's read short.
inline constexpr std::size_t kMaxPolicyEndpoints = 50'000;

class Reader {
 public:
  using Keys = std::span<const std::string_view>;

  // A mapping's pairs, looked up by key text. Of two keys with the same text
  // (which the YAML reader lets pass when their types differ, as 1 and '1'),
  // the later one's value is found.
  class Mapping {
   public:
    const YamlNode* get(std::string_view key) const {
      for (auto it = pairs_.rbegin(); it != pairs_.rend(); ++it) {
        if (it->first == key) return it->second;
      }
      return nullptr;
    }
    bool has(std::string_view key) const { return get(key) != nullptr; }

   private:
    friend class Reader;
    std::vector<std::pair<std::string_view, const YamlNode*>> pairs_;
  };

  using Pairs = std::vector<std::pair<std::string_view, const YamlNode*>>;

  // --- primitives ---------------------------------------------------------

  // The (key text, value) pairs in document order; every key must be a scalar.
  static Pairs orderedMapping(const YamlNode& node, const std::string& path);
  // As orderedMapping, and every key in `allowed`.
  static Mapping mapping(const YamlNode& node, const std::string& path, Keys allowed);
  // A plain scalar: optional sign and decimal digits, within 64 bits.
  static std::int64_t integer(const YamlNode& node, const std::string& path);
  // A plain scalar reading "true" or "false" in any case.
  static bool boolean(const YamlNode& node, const std::string& path);
  // A sequence's elements; none for YAML null.
  static std::vector<const YamlNode*> sequence(const YamlNode& node, const std::string& path);
  // Any scalar that is not YAML null.
  static std::string string(const YamlNode& node, const std::string& path);
  // A sequence (or null) of strings.
  static std::vector<std::string> strings(const YamlNode& node, const std::string& path);
  // A plain scalar "", "~", "null", "Null" or "NULL".
  static bool isNull(const YamlNode& node);
  // Ends the read with a fault at the node's line (none without a node or mark).
  [[noreturn]] static void err(const YamlNode* node, std::string path, std::string message);
  // Adds a warning unless the same text is already there.
  void warn(std::string text);

  const std::vector<std::string>& warnings() const { return warnings_; }
  std::vector<std::string> takeWarnings() { return std::move(warnings_); }

  // --- single values ------------------------------------------------------

  // Checks a lower-cased host pattern (endpoint host, middleware pattern).
  static void validateHost(std::string_view host, const YamlNode* node, const std::string& path);
  static std::uint16_t port(const YamlNode& node, const std::string& path);
  // A canonical dotted-quad address with an optional "/prefix".
  static std::optional<IPv4Range> parseIPv4Range(std::string_view text);
  // The ranges of an endpoint's `allowed_ips` entries, dropping with a
  // warning those that are malformed or overlap a blocked range.
  std::vector<IPv4Range> filterAllowedIPs(const std::vector<std::string>& entries, const std::string& path);

  // --- layer-7 rule bodies --------------------------------------------------

  RequestMatcher matcher(const YamlNode& body, const std::string& path) const;
  RPCMatcher rpcMatcher(const YamlNode& body, const std::string& path, bool mcp, const MCPOptions& options) const;
  GraphQLMatcher graphqlMatcher(const YamlNode& body, const std::string& path, bool isDeny) const;
  std::vector<std::string> globList(const YamlNode& node, const std::string& path) const;
  MCPOptions mcpOptions(const YamlNode* node, const std::string& path) const;
  static const std::vector<std::string_view>& ruleBodyFields();

  // --- sections -------------------------------------------------------------

  NetworkRule networkRule(std::string_view key, const YamlNode& node);
  // A shared endpoint node (reached through a YAML alias) is read once: a
  // later occurrence gets a copy of that read and its warnings under its own
  // path.
  Endpoint endpoint(const YamlNode& node, const std::string& path);
  static const std::vector<std::string_view>& endpointFields();
  std::vector<Middleware> middlewares(const YamlNode& node);
  Filesystem filesystem(const YamlNode& node);
  std::pair<std::optional<std::string>, std::optional<std::string>> process(const YamlNode& node) const;

 private:
  // An endpoint as read once, with the warnings its read gave, each split
  // around the endpoint's path (`pathAt` npos: the text has no path).
  struct ReadEndpoint {
    struct Warning {
      std::string text;
      std::size_t pathAt = std::string::npos;
    };
    Endpoint endpoint;
    std::vector<Warning> warnings;
  };
  Endpoint readEndpoint(const YamlNode& node, const std::string& path);

  std::vector<std::string> warnings_;
  std::unordered_set<std::string> warned_;
  // Warnings given while an endpoint is read, deduplicated or not.
  std::vector<std::string>* recording_ = nullptr;
  std::unordered_map<const YamlNode*, ReadEndpoint> readEndpoints_;
  std::size_t endpointsRead_ = 0;
};

// `path` + "." + `key`, or the key alone at the root.
std::string childPath(const std::string& path, std::string_view key);
// `path` + "[" + index + "]".
std::string indexPath(const std::string& path, std::size_t index);

}  // namespace halcyte::vizarovav
