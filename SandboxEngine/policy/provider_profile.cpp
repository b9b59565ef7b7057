// Provider profiles and the provider layer of a parsed policy.

#include "SandboxEngine/policy/binaries_warning.h"
#include "SandboxEngine/policy/provider_profile.h"

#include <unicode/uchar.h>

#include <algorithm>
#include <set>

#include "SandboxEngine/matching/ipv4_text.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/policy/policy_reader.h"

namespace halcyte {
namespace {

using vizarovav::childPath;
using vizarovav::indexPath;
using vizarovav::ParseError;
using vizarovav::Reader;
using vizarovav::ReaderFault;

// Keys a profile may have at its root; another key is reported as an unknown field.
// resource_version, annotations, category, inference_capable and discovery are listed only so that
// they pass: parse never looks at their values, whatever shape they have.
const std::vector<std::string_view> kRootFields{"id",          "resource_version", "annotations",       "display_name",
                                                "description", "category",         "inference_capable", "credentials",
                                                "discovery",   "endpoints",        "binaries"};
// Keys a credential may have. header_name, query_param and path_template are accepted without
// being read, while refresh and token_grant are tested for presence alone.
const std::vector<std::string_view> kCredentialFields{"name",       "description", "env_vars",    "required",
                                                      "auth_style", "header_name", "query_param", "path_template",
                                                      "refresh",    "token_grant"};
// Matched exactly, so "Bearer" is refused. The empty string is a member, which makes `auth_style:
// ""` a stored empty value, distinct from a profile that leaves the key out.
constexpr std::string_view kAuthStyles[] = {"basic", "bearer", "header", "query", "path", ""};

// Does no checking of its own: withProviderLayer calls providerEndpointFault first and comes here
// only when that finds nothing.
VizaRovavPolicy::Endpoint providerEndpoint(const VizaRovavPolicy::ProviderEndpoint& given) {
  VizaRovavPolicy::Endpoint endpoint;
  endpoint.host = unicode::lowercased(given.host);
  endpoint.ports = given.ports;
  if (auto address = parseIPv4(given.host)) endpoint.allowedIPs.push_back({*address, 0xFFFFFFFFu});
  endpoint.enforcement = VizaRovavPolicy::Enforcement::audit;
  endpoint.managed = true;
  // The remaining fields keep the model's defaults: no protocol, no rules,
  // MCP revision 2025-11-25 with 64 KiB bodies and strict tool names, 64 KiB
  // JSON-RPC and GraphQL bodies, no persisted queries.
  return endpoint;
}

// Why the provider layer leaves an endpoint out, or nothing. A provider host
// is trusted no more than an author's: one that is not a valid host pattern
// ("*", "**", a path, a port) would reach every destination, and the managed
// flag exempts the endpoint from the destination checks.
std::optional<std::string> providerEndpointFault(const VizaRovavPolicy::ProviderEndpoint& given) {
  // The check runs on the lowercased host because that is the form providerEndpoint stores.
  std::string host = unicode::lowercased(given.host);
  try {
    Reader::validateHost(host, nullptr, "host");
  } catch (const ReaderFault& fault) {
    // Only the message is kept. The "host" path given to validateHost is dropped, since
    // withProviderLayer puts the full path of the endpoint in front.
    return fault.error.message;
  }
  // Ports are 16-bit values, so zero is the one value that can fall outside 1-65535. A bad host is
  // reported before a bad port.
  if (std::find(given.ports.begin(), given.ports.end(), 0) != given.ports.end()) return "port must be 1-65535";
  return std::nullopt;
}

}  // namespace

// Both networkRule and withProviderLayer build their keys here, so one instance name gives the
// same key on either route. The mapping is not one-to-one: "a.b" and "a/b" both become
// "_provider_a_b".
std::string vizarovav::providerRuleKey(std::string_view instanceName) {
  std::string key(kProviderKeyPrefix);
  std::string lowered = unicode::lowercased(instanceName);
  // Character by character (extended grapheme clusters), each judged by its
  // first scalar, so that a letter with combining marks stays one letter.
  for (std::string_view character : unicode::characters(lowered)) {
    std::size_t offset = 0;
    char32_t first = unicode::decodeScalar(character, offset);
    auto scalar = static_cast<UChar32>(first);
    // u_isalpha covers the letter categories, and the N mask covers decimal digits, letter numbers
    // and other numbers, so a vulgar fraction is kept as well as a digit.
    bool letterOrNumber = u_isalpha(scalar) || (U_GET_GC_MASK(scalar) & U_GC_N_MASK) != 0;
    if (letterOrNumber) {
      // The whole cluster is copied, not just the scalar that was judged, so combining marks
      // follow their letter.
      key += character;
    } else {
      // One underscore stands for one character and runs are not merged: "My Org-1" gives
      // "_provider_my_org_1", and "a--b" gives "_provider_a__b".
      key += '_';
    }
  }
  return key;
}

// The Reader helpers report a fault by throwing ReaderFault, and the single catch at the end turns
// it into the failed result. The order of the reads below therefore decides which fault a profile
// with several of them reports.
Result<VizaRovavProviderProfile, ParseError> VizaRovavProviderProfile::parse(std::string_view text) {
  auto document = YamlDocument::load(text);
  // A text that does not load has no node to point at, so the error carries no line or path; the
  // loader's description holds the position.
  if (!document) return fail(ParseError{std::nullopt, "", "invalid YAML: " + document.error().description});
  const YamlNode* root = document->root();
  // A text of nothing but comments loads without error and has no root.
  if (!root) return fail(ParseError{std::nullopt, "", "empty profile"});

  try {
    // The reader object gathers the warnings of this one parse, including those raised inside
    // reader.endpoint, so the same object has to serve every section.
    Reader reader;
    VizaRovavProviderProfile profile;
    auto fields = Reader::mapping(*root, "", kRootFields);

    const YamlNode* id = fields.get("id");
    // Reader::err throws, which is what makes the dereference on the next line valid. The fault
    // takes its line from the enclosing mapping, as there is no node for the absent key.
    if (!id) Reader::err(root, "id", "required field is missing");
    profile.id = Reader::string(*id, "id");
    const YamlNode* displayName = fields.get("display_name");
    // Falls back to the id, so the id has to be read first.
    profile.displayName = displayName ? Reader::string(*displayName, "display_name") : profile.id;
    if (const YamlNode* description = fields.get("description")) {
      profile.description = Reader::string(*description, "description");
    }

    if (const YamlNode* credentials = fields.get("credentials")) {
      auto items = Reader::sequence(*credentials, "credentials");
      for (std::size_t i = 0; i < items.size(); ++i) {
        const YamlNode& item = *items[i];
        std::string path = indexPath("credentials", i);
        auto keys = Reader::mapping(item, path, kCredentialFields);
        const YamlNode* name = keys.get("name");
        // Only the presence of the name is checked here; its value is read after auth_style. A
        // missing name is thus reported before a bad style, but a bad style before a name of the
        // wrong type.
        if (!name) Reader::err(&item, childPath(path, "name"), "required field is missing");
        Credential credential;
        if (const YamlNode* style = keys.get("auth_style")) {
          std::string value = Reader::string(*style, childPath(path, "auth_style"));
          if (std::find(std::begin(kAuthStyles), std::end(kAuthStyles), value) == std::end(kAuthStyles)) {
            Reader::err(style, childPath(path, "auth_style"), "must be basic, bearer, header, query or path");
          }
          credential.authStyle = std::move(value);
        }
        // Presence is enough: `refresh: ~` warns too. The credential is still read and kept, and
        // the path in the text makes the warning distinct for each credential.
        if (keys.has("refresh") || keys.has("token_grant")) {
          reader.warn(path +
                      ": refresh / token_grant aren't supported \u2014 the value you enter is used as a static "
                      "credential");
        }
        credential.name = Reader::string(*name, childPath(path, "name"));
        if (const YamlNode* description = keys.get("description")) {
          credential.description = Reader::string(*description, childPath(path, "description"));
        }
        if (const YamlNode* envVars = keys.get("env_vars")) {
          credential.envVars = Reader::strings(*envVars, childPath(path, "env_vars"));
        }
        if (const YamlNode* required = keys.get("required")) {
          credential.required = Reader::boolean(*required, childPath(path, "required"));
        }
        profile.credentials.push_back(std::move(credential));
      }
    }

    if (const YamlNode* endpoints = fields.get("endpoints")) {
      auto items = Reader::sequence(*endpoints, "endpoints");
      profile.endpoints.reserve(items.size());
      for (std::size_t i = 0; i < items.size(); ++i) {
        profile.endpoints.push_back(reader.endpoint(*items[i], indexPath("endpoints", i)));
      }
    }

    if (const YamlNode* binaries = fields.get("binaries")) {
      profile.binaries = Reader::strings(*binaries, "binaries");
      // An empty list names no executable and gives no warning.
      if (!profile.binaries.empty()) reader.warn(std::string(vizarovav::kBinariesNotEnforcedWarning));
    }

    // Taken after the last read, so warnings come out in the order credentials, endpoints,
    // binaries.
    profile.warnings = reader.takeWarnings();
    return profile;
  } catch (const ReaderFault& fault) {
    return fail(fault.error);
  }
}

std::vector<std::string> VizaRovavProviderProfile::credentialHostScopes() const {
  std::vector<std::string> scopes;
  for (const auto& endpoint : endpoints) {
    // An endpoint given only by allowed_ips has no host and adds no scope.
    if (!endpoint.host) continue;
    std::string_view host = *endpoint.host;
    // The prefix is cut from a view, leaving the endpoint as it is. "**.example.com",
    // "*.example.com" and "example.com" all come down to "example.com", which is added once.
    if (host.substr(0, 3) == "**.") {
      host.remove_prefix(3);
    } else if (host.substr(0, 2) == "*.") {
      host.remove_prefix(2);
    }
    if (host.find('*') != std::string_view::npos) continue;
    if (std::find(scopes.begin(), scopes.end(), host) == scopes.end()) scopes.emplace_back(host);
  }
  return scopes;
}

std::vector<std::string> VizaRovavProviderProfile::credentialPathScopes() const {
  std::set<std::string> paths;
  for (const auto& endpoint : endpoints) {
    // An empty result stands for no restriction, so one unrestricted endpoint must discard the
    // paths gathered so far; returning them would narrow the scope to the other endpoints.
    if (!endpoint.path || *endpoint.path == "**" || *endpoint.path == "/**") return {};
    paths.insert(*endpoint.path);
  }
  return {paths.begin(), paths.end()};
}

VizaRovavPolicy::NetworkRule VizaRovavProviderProfile::networkRule(std::string_view instanceName) const {
  std::string key = vizarovav::providerRuleKey(instanceName);
  // Works on a copy: the flag belongs to the instance's rule, and the profile's own endpoints stay
  // as they were parsed.
  std::vector<VizaRovavPolicy::Endpoint> managed = endpoints;
  for (auto& endpoint : managed) endpoint.managed = true;
  return VizaRovavPolicy::NetworkRule(key, key, std::move(managed), binaries);
}

VizaRovavPolicy VizaRovavPolicy::withProviderLayer(const std::vector<Provider>& providers) const {
  std::vector<NetworkRule> rules;
  // Starts from the policy's own warnings, so provider warnings follow them and a text already
  // present is not added again.
  std::vector<std::string> warnings = this->warnings;
  for (const auto& provider : providers) {
    std::string key = vizarovav::providerRuleKey(provider.name);
    std::vector<Endpoint> endpoints;
    for (std::size_t i = 0; i < provider.endpoints.size(); ++i) {
      const ProviderEndpoint& given = provider.endpoints[i];
      if (auto fault = providerEndpointFault(given)) {
        // The index is the position in the provider's given list, not in the finished rule: when
        // the first three of four endpoints are left out, the fourth becomes the rule's endpoint
        // 0.
        std::string warning = vizarovav::indexPath("network_policies." + key + ".endpoints", i) +
                              ": provider endpoint '" + given.host + "' left out \u2014 " + *fault;
        if (std::find(warnings.begin(), warnings.end(), warning) == warnings.end()) warnings.push_back(std::move(warning));
        continue;
      }
      endpoints.push_back(providerEndpoint(given));
    }
    // A provider with no endpoints, or with none left after the checks, adds no rule at all.
    if (!endpoints.empty()) rules.emplace_back(key, key, std::move(endpoints), std::vector<std::string>{});
  }
  VizaRovavPolicy layered = withRules(rules);
  // Set after withRules, so that the combined list replaces whatever warnings the layered policy
  // has by then.
  layered.warnings = std::move(warnings);
  return layered;
}

}  // namespace halcyte
