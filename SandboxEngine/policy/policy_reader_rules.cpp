// Network rules and their endpoints: every endpoint key, the rules that tie
// keys together, and the warnings for what a document says but the system
// does not enforce.

#include <algorithm>
#include <utility>

#include "SandboxEngine/matching/ipv4_text.h"
#include "SandboxEngine/matching/glob.h"
#include "SandboxEngine/matching/unicode_text.h"
#include "SandboxEngine/policy/binaries_warning.h"
#include "SandboxEngine/policy/policy_reader.h"

namespace halcyte::vizarovav {
namespace {

// Each list names the keys one kind of mapping may hold; mapping() refuses others as unknown
// fields, so a new key has to be added here before it can be read.
const std::vector<std::string_view> kRuleFields{"name", "endpoints", "binaries"};
const std::vector<std::string_view> kBinaryFields{"path"};
const std::vector<std::string_view> kAllowFields{"allow"};
const std::vector<std::string_view> kJSONRPCFields{"max_body_bytes"};
const std::vector<std::string_view> kPersistedQueryFields{"operation_type", "operation_name", "fields"};
const std::vector<std::string_view> kCredentialBindingFields{"provider"};

// Keys that describe credential handling the system does its own way.
constexpr std::string_view kIgnoredCredentialKeys[] = {"credential_binding", "allow_uninspected_credentials",
                                                       "credential_signing", "signing_service", "signing_region"};

// Used for JSON-RPC bodies both when no limit is given and when the given limit is 0.
constexpr std::int64_t kDefaultBodyLimit = 65536;

bool isOperationTypeName(std::string_view type) {
  return type == "query" || type == "mutation" || type == "subscription";
}

// The value of the last scalar key `key` of a mapping node, if any.
const YamlNode* lastValue(const YamlNode& mapping, std::string_view key) {
  // The scan runs on to the end so that a later key of equal text wins, the same choice mapping()
  // makes. It works on the raw node and raises no fault, so it can be used before a body's keys
  // are checked.
  const YamlNode* found = nullptr;
  for (std::size_t i = 0; i < mapping.size(); ++i) {
    if (mapping.key(i).isScalar() && mapping.key(i).text() == key) found = &mapping.value(i);
  }
  return found;
}

// Whether a WebSocket rule body is a GraphQL operation rule rather than a
// REST matcher: it names an operation type or name, or lists fields.
bool graphQLRuleFields(const YamlNode& body) {
  // A body that is no mapping counts as not GraphQL, which leaves it to the REST matcher.
  if (!body.isMapping()) return false;
  for (std::string_view key : {"operation_type", "operation_name"}) {
    const YamlNode* value = lastValue(body, key);
    // A null or empty value doesn't count, so operation_type: '' alone leaves the body a REST
    // matcher.
    if (value && value->isScalar() && !Reader::isNull(*value) && !value->text().empty()) return true;
  }
  const YamlNode* fields = lastValue(body, "fields");
  return fields && fields->isSequence() && fields->size() > 0;
}

bool isRulePattern(std::string_view method) { return method.find_first_of("*?[") != std::string_view::npos; }

// Whether an MCP method selects every tools/call request: "tools/call"
// itself, "*", or a glob that matches it (with "**" read as "*").
bool methodCoversToolCall(const std::string& method) {
  if (method == "tools/call" || method == "*") return true;
  if (!isRulePattern(method)) return false;
  std::string pattern = method;
  for (std::size_t at = pattern.find("**"); at != std::string::npos; at = pattern.find("**", at)) {
    pattern.replace(at, 2, "*");
  }
  return Glob::segmentMatch(unicode::characters(pattern), unicode::characters("tools/call"));
}

}  // namespace

// The list is built on the first call and lives to the end of the program, so the returned
// reference stays valid. readEndpoint asks for its keys by the same spellings, and a key absent
// here is refused before it gets there.
const std::vector<std::string_view>& Reader::endpointFields() {
  static const std::vector<std::string_view> fields{
      "host",
      "port",
      "ports",
      "path",
      "allowed_ips",
      "protocol",
      "tls",
      "enforcement",
      "access",
      "rules",
      "deny_rules",
      "allow_encoded_slash",
      "credential_binding",
      "request_body_credential_rewrite",
      "websocket_credential_rewrite",
      "allow_uninspected_credentials",
      "credential_signing",
      "signing_service",
      "signing_region",
      "persisted_queries",
      "graphql_persisted_queries",
      "graphql_max_body_bytes",
      "mcp",
      "json_rpc",
  };
  return fields;
}

// Reads one entry of network_policies. Endpoints and binaries may both be absent, which leaves
// their lists empty; the name falls back to the key.
NetworkRule Reader::networkRule(std::string_view key, const YamlNode& node) {
  std::string path = childPath("network_policies", key);
  auto fields = mapping(node, path, kRuleFields);
  NetworkRule rule;
  rule.key = std::string(key);
  const YamlNode* name = fields.get("name");
  rule.name = name ? string(*name, childPath(path, "name")) : rule.key;

  if (const YamlNode* endpoints = fields.get("endpoints")) {
    std::string endpointsPath = childPath(path, "endpoints");
    auto items = sequence(*endpoints, endpointsPath);
    rule.endpoints.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) rule.endpoints.push_back(endpoint(*items[i], indexPath(endpointsPath, i)));
  }

  if (const YamlNode* binaries = fields.get("binaries")) {
    std::string binariesPath = childPath(path, "binaries");
    auto items = sequence(*binaries, binariesPath);
    for (std::size_t i = 0; i < items.size(); ++i) {
      const YamlNode& item = *items[i];
      std::string itemPath = indexPath(binariesPath, i);
      // An element is either the path itself or a mapping with a path key: "- /bin/sh" and "-
      // {path: /bin/sh}" give the same entry.
      if (item.isScalar()) {
        rule.binaries.push_back(string(item, itemPath));
        continue;
      }
      auto binary = mapping(item, itemPath, kBinaryFields);
      const YamlNode* binaryPath = binary.get("path");
      if (!binaryPath) err(&item, childPath(itemPath, "path"), "required field is missing");
      rule.binaries.push_back(string(*binaryPath, childPath(itemPath, "path")));
    }
  }
  // Given for each rule that lists binaries, but the reader keeps equal warnings once, so several
  // such rules add a single line.
  if (!rule.binaries.empty()) warn(std::string(vizarovav::kBinariesNotEnforcedWarning));
  return rule;
}

// Reads an endpoint, or hands back the earlier result when the same shared node turns up again
// under another path. Only successful reads are kept, and their warnings are kept with the path
// cut out so that they can be replayed for the new place.
Endpoint Reader::endpoint(const YamlNode& node, const std::string& path) {
  // Counted before the lookup, so a shared endpoint used in three rules counts three times
  // although it is read once.
  if (++endpointsRead_ > kMaxPolicyEndpoints)
    err(&node, path, "network policies hold more than " + std::to_string(kMaxPolicyEndpoints) + " endpoints");
  if (!node.shared()) return readEndpoint(node, path);
  if (auto found = readEndpoints_.find(&node); found != readEndpoints_.end()) {
    // Given again in the order of the first read, so deduplication keeps the
    // same warnings in the same order as a fresh read would.
    for (const auto& warning : found->second.warnings) {
      // This marks a warning that does not name the endpoint, such as the one about ignored
      // credential keys, so it is repeated unchanged.
      if (warning.pathAt == std::string::npos) {
        warn(warning.text);
      } else {
        std::string text = warning.text;
        // Puts the current path where the first one stood. The warning "access / rules without
        // protocol have no effect (" has 48 characters before the path, so pathAt is 48 and the
        // new path goes in there, before the closing bracket.
        text.insert(warning.pathAt, path);
        warn(std::move(text));
      }
    }
    return found->second.endpoint;
  }
  std::vector<std::string> given;
  // While recording_ points at the local list, the warnings of this read are gathered there. The
  // previous target is kept so that it can be put back afterwards.
  std::vector<std::string>* outer = std::exchange(recording_, &given);
  // The destructor runs on a thrown fault as well as on a normal return. Without it recording_
  // would go on pointing at the local vector after that is gone.
  struct Restore {
    Reader& reader;
    std::vector<std::string>* outer;
    ~Restore() { reader.recording_ = outer; }
  } restore{*this, outer};
  Endpoint read = readEndpoint(node, path);
  // Every endpoint warning that names the endpoint starts with its path or
  // has it after a fixed text that never holds one, so the first occurrence
  // is the path.
  ReadEndpoint kept{read, {}};
  kept.warnings.reserve(given.size());
  for (auto& text : given) {
    std::size_t at = text.find(path);
    if (at != std::string::npos) text.erase(at, path.size());
    kept.warnings.push_back({std::move(text), at});
  }
  // The key is the node's address, so an entry means something only while the document's nodes
  // stay where they are.
  readEndpoints_.emplace(&node, std::move(kept));
  return read;
}

// Reads all keys of one endpoint. The order matters in two ways: a fault stops the read, so the
// earliest failing check is the one reported, and later steps use earlier results. The protocol
// has to be known before the rule bodies are read, and the bodies before the checks between rules.
// The rule elements therefore stay as nodes until the protocol's own requirements have passed.
Endpoint Reader::readEndpoint(const YamlNode& node, const std::string& path) {
  auto fields = mapping(node, path, endpointFields());
  auto at = [&](std::string_view key) { return childPath(path, key); };
  // An optional string key: absent when missing, null or empty.
  auto nonEmpty = [&](std::string_view key) -> std::optional<std::string> {
    const YamlNode* value = fields.get(key);
    // Only a missing or null value and an empty text give no value; a list or mapping still fails
    // in string().
    if (!value || isNull(*value)) return std::nullopt;
    std::string text = string(*value, at(key));
    if (text.empty()) return std::nullopt;
    return text;
  };
  // An optional boolean key: false when missing or null.
  auto flag = [&](std::string_view key) {
    const YamlNode* value = fields.get(key);
    return value && !isNull(*value) && boolean(*value, at(key));
  };

  Endpoint endpoint;

  // Host and ports.
  if (auto host = nonEmpty("host")) {
    // Lowercased before it is checked and stored, as the middleware patterns are.
    endpoint.host = unicode::lowercased(*host);
    validateHost(*endpoint.host, fields.get("host"), at("host"));
  }
  std::optional<std::uint16_t> singlePort;
  const YamlNode* portNode = fields.get("port");
  // Null is sorted out here because port() itself refuses it; port: ~ therefore counts as not
  // given.
  if (portNode && !isNull(*portNode)) singlePort = port(*portNode, at("port"));
  if (const YamlNode* portsNode = fields.get("ports")) {
    auto items = sequence(*portsNode, at("ports"));
    // An empty ports list does not conflict: port: 443 with ports: [] passes and gives the single
    // port 443 below.
    if (!items.empty() && singlePort) err(portsNode, at("ports"), "set port or ports, not both");
    for (std::size_t i = 0; i < items.size(); ++i) endpoint.ports.push_back(port(*items[i], indexPath(at("ports"), i)));
  }
  if (endpoint.ports.empty() && singlePort) endpoint.ports.push_back(*singlePort);
  if (endpoint.ports.empty()) err(&node, at("port"), "set port or ports");

  // Addresses.
  const YamlNode* allowedNode = fields.get("allowed_ips");
  // Declared outside the branch because it is needed twice more: to tell whether addresses were
  // written at all, and at the end for the ambiguity keys.
  std::vector<std::string> allowedRaw;
  if (allowedNode) {
    allowedRaw = strings(*allowedNode, at("allowed_ips"));
    endpoint.allowedIPs = filterAllowedIPs(allowedRaw, at("allowed_ips"));
  }
  if (!endpoint.host) {
    // The written list is tested, not the filtered one. allowed_ips: [bogus] leaves no range but
    // still counts as given, and the filter has already warned about the entry.
    if (allowedRaw.empty()) err(&node, at("host"), "set host or allowed_ips");
  } else if (endpoint.allowedIPs.empty() && parseIPv4(*endpoint.host)) {
    endpoint.allowedIPs.push_back(*parseIPv4Range(*endpoint.host));
  }

  // Protocol and request fields.
  if (auto protocol = nonEmpty("protocol")) {
    // The protocol is read in either case, so REST and rest are the same; the words for tls,
    // enforcement and access are passed on as written.
    endpoint.l7 = l7ProtocolFromRawValue(unicode::lowercased(*protocol));
    if (!endpoint.l7) {
      err(fields.get("protocol"), at("protocol"), "must be rest, websocket, graphql, mcp, json-rpc or tcp");
    }
  }
  if (auto tls = nonEmpty("tls")) {
    if (*tls != "skip") err(fields.get("tls"), at("tls"), "only 'skip' is supported");
    endpoint.tlsSkip = true;
  }
  // Kept as a local value because endpoint.enforcement alone can't tell a written value from the
  // default, and the tcp check below has to know.
  auto enforcement = nonEmpty("enforcement");
  if (enforcement) {
    auto parsed = enforcementFromRawValue(*enforcement);
    if (!parsed) err(fields.get("enforcement"), at("enforcement"), "must be enforce or audit");
    endpoint.enforcement = *parsed;
  }
  if (auto access = nonEmpty("access")) {
    endpoint.access = accessPresetFromRawValue(*access);
    if (!endpoint.access) err(fields.get("access"), at("access"), "must be read-only, read-write or full");
  }
  // Unlike the keys read through flag, a null here is a fault, since boolean() accepts only true
  // or false.
  if (const YamlNode* slash = fields.get("allow_encoded_slash")) {
    endpoint.allowEncodedSlash = boolean(*slash, at("allow_encoded_slash"));
  }
  if (auto selector = nonEmpty("path")) {
    // front() needs a non-empty text, which nonEmpty guarantees. "**" is the one selector allowed
    // without a leading slash.
    if (selector->front() != '/' && *selector != "**") {
      err(fields.get("path"), at("path"), "path selector must start with /");
    }
    endpoint.path = std::move(selector);
  }
  const YamlNode* rulesNode = fields.get("rules");
  const YamlNode* denyNode = fields.get("deny_rules");
  std::vector<const YamlNode*> allowItems = rulesNode ? sequence(*rulesNode, at("rules")) : std::vector<const YamlNode*>{};
  std::vector<const YamlNode*> denyItems = denyNode ? sequence(*denyNode, at("deny_rules")) : std::vector<const YamlNode*>{};

  // Conflicts that hold whatever the protocol.
  const auto protocol = endpoint.l7;
  // Enforcement counts as soon as it is written, whatever its value, while allow_encoded_slash:
  // false and empty rule lists do not count.
  bool hasRequestFields = endpoint.access || !allowItems.empty() || !denyItems.empty() || enforcement ||
                          endpoint.path || endpoint.allowEncodedSlash;
  // An endpoint with only allowed_ips has passed the address check above but is refused here for
  // tcp.
  if (protocol == L7Protocol::tcp && !endpoint.host) err(&node, at("host"), "protocol: tcp requires a hostname");
  if (protocol == L7Protocol::tcp && hasRequestFields) {
    err(&node, path, "protocol: tcp accepts no request fields (path, enforcement, access, rules)");
  }
  // An empty rules list beside access passes, and so do deny_rules beside access. rulesNode can't
  // be null here, since allowItems came from it.
  if (endpoint.access && !allowItems.empty()) err(rulesNode, at("rules"), "access and rules cannot be combined");
  // Skipping TLS is left for endpoints without a protocol and for tcp.
  if (endpoint.tlsSkip && protocol && *protocol != L7Protocol::tcp) {
    err(fields.get("tls"), at("tls"), "tls: skip cannot be used with a request protocol");
  }

  // The protocol's own requirements.
  endpoint.mcp = mcpOptions(fields.get("mcp"), at("mcp"));
  // Without a protocol, deny rules are an error but allow rules are merely warned about. Those
  // allow rules are still read below as REST matchers, so a malformed body in them is still a
  // fault.
  if (!protocol) {
    if (!denyItems.empty()) err(denyNode, at("deny_rules"), "deny_rules require protocol");
    if (endpoint.access || !allowItems.empty()) warn("access / rules without protocol have no effect (" + path + ")");
  } else {
    switch (*protocol) {
      case L7Protocol::mcp:
        // Access does not stand in for rules here or for json-rpc; for mcp only the allow-all
        // option does.
        if (allowItems.empty() && !endpoint.mcp.allowAllKnown) {
          err(&node, path, "mcp endpoints need rules (or mcp.allow_all_known_mcp_methods: true)");
        }
        break;
      case L7Protocol::jsonRPC:
        if (allowItems.empty()) err(&node, path, "json-rpc endpoints need rules");
        break;
      case L7Protocol::rest:
      case L7Protocol::websocket:
      case L7Protocol::graphql:
        if (!endpoint.access && allowItems.empty()) {
          err(&node, path, std::string(rawValue(*protocol)) + " endpoints need access or rules");
        }
        break;
      case L7Protocol::tcp:
        break;
    }
  }

  // Rule bodies, read into the matcher kind the protocol calls for. For each
  // REST allow matcher the position of its element in `rules` is kept.
  std::vector<std::size_t> restAllowPositions;
  // Sends one rule body to one of six lists, by matcher kind and by allow or deny. The protocol
  // alone decides the kind except for websocket, where each body is looked at, so one endpoint may
  // hold REST and GraphQL rules side by side. With no protocol the body is read as REST.
  auto collect = [&](const YamlNode& body, const std::string& bodyPath, bool deny) {
    if (protocol == L7Protocol::mcp || protocol == L7Protocol::jsonRPC) {
      auto matcher = rpcMatcher(body, bodyPath, protocol == L7Protocol::mcp, endpoint.mcp);
      (deny ? endpoint.rpcDenyRules : endpoint.rpcRules).push_back(std::move(matcher));
      return;
    }
    bool graphQL = protocol == L7Protocol::graphql;
    if (protocol == L7Protocol::websocket && graphQLRuleFields(body)) {
      auto keys = mapping(body, bodyPath, ruleBodyFields());
      // These keys belong to the REST form. A body that holds both forms could be read either way,
      // so it is refused rather than given to one matcher.
      if (keys.has("method") || keys.has("path") || keys.has("query")) {
        err(&body, bodyPath,
            std::string("WebSocket GraphQL ") + (deny ? "deny" : "allow") +
                " rules must not combine method/path/query with operation_type/operation_name/fields");
      }
      graphQL = true;
    }
    if (graphQL) {
      auto matcher = graphqlMatcher(body, bodyPath, deny);
      (deny ? endpoint.gqlDenyRules : endpoint.gqlRules).push_back(std::move(matcher));
      return;
    }
    (deny ? endpoint.denyRules : endpoint.rules).push_back(this->matcher(body, bodyPath));
  };
  for (std::size_t i = 0; i < allowItems.size(); ++i) {
    std::string itemPath = indexPath(at("rules"), i);
    auto item = mapping(*allowItems[i], itemPath, kAllowFields);
    const YamlNode* allow = item.get("allow");
    if (!allow) err(allowItems[i], childPath(itemPath, "allow"), "required field is missing");
    // collect does not say which list it used, so growth of the REST list shows it. With rules in
    // the order GraphQL, REST, GraphQL, REST the positions become 1 and 3, and a fault in
    // endpoint.rules[1] is reported at rules[3].
    std::size_t restBefore = endpoint.rules.size();
    collect(*allow, childPath(itemPath, "allow"), false);
    if (endpoint.rules.size() > restBefore) restAllowPositions.push_back(i);
  }
  // Deny elements are the rule bodies themselves, with no allow mapping around them, so their
  // paths have one part less.
  for (std::size_t i = 0; i < denyItems.size(); ++i) collect(*denyItems[i], indexPath(at("deny_rules"), i), true);

  // Conflicts between rules.
  if (protocol == L7Protocol::websocket && (!endpoint.gqlRules.empty() || !endpoint.gqlDenyRules.empty())) {
    for (std::size_t r = 0; r < endpoint.rules.size(); ++r) {
      if (endpoint.rules[r].method == "WEBSOCKET_TEXT") {
        err(rulesNode, childPath(indexPath(at("rules"), restAllowPositions[r]), "allow"),
            "WebSocket endpoints with GraphQL operation policy must use operation_type/operation_name/fields rules "
            "for client messages instead of WEBSOCKET_TEXT");
      }
    }
  }
  if (protocol == L7Protocol::mcp) {
    // Only allow rules count here: tools named just in deny rules do not start the checks below.
    bool namesTools = std::any_of(endpoint.rpcRules.begin(), endpoint.rpcRules.end(),
                                  [](const RPCMatcher& m) { return m.tool.has_value(); });
    if (namesTools) {
      // For mcp each element adds exactly one matcher, in order, so n is the index in rpcRules and
      // in allowItems alike and no position list is needed.
      for (std::size_t n = 0; n < endpoint.rpcRules.size(); ++n) {
        const RPCMatcher& m = endpoint.rpcRules[n];
        if (m.tool) continue;
        bool everyCall = m.method ? methodCoversToolCall(*m.method) : endpoint.mcp.allowAllKnown;
        if (everyCall) {
          err(allowItems[n], childPath(indexPath(at("rules"), n), "allow"),
              "method matcher allows every tool call and conflicts with MCP tool allow rules; add tool or "
              "params.name to narrow tools/call, or remove the tool allow rules");
        }
      }
      for (std::size_t n = 0; n < endpoint.rpcDenyRules.size(); ++n) {
        const RPCMatcher& m = endpoint.rpcDenyRules[n];
        // A deny rule with neither tool nor method passes this check.
        if (!m.tool && m.method && methodCoversToolCall(*m.method)) {
          err(denyItems[n], indexPath(at("deny_rules"), n),
              "method matcher denies every tool call and conflicts with MCP tool allow rules; add tool or "
              "params.name to deny specific tools, or remove the tool allow rules");
        }
      }
    }
  }

  // Body limits and persisted queries.
  endpoint.jsonRPCMaxBody = kDefaultBodyLimit;
  const YamlNode* jsonRPC = fields.get("json_rpc");
  if (jsonRPC && !isNull(*jsonRPC)) {
    auto limits = mapping(*jsonRPC, at("json_rpc"), kJSONRPCFields);
    if (const YamlNode* maxBody = limits.get("max_body_bytes")) {
      std::string maxPath = childPath(at("json_rpc"), "max_body_bytes");
      std::int64_t value = integer(*maxBody, maxPath);
      if (value < 0) err(maxBody, maxPath, "must be a non-negative integer");
      // Zero asks for the default, so 0 gives 65536 and 1 stays 1; negative values have been
      // refused just above.
      endpoint.jsonRPCMaxBody = value == 0 ? kDefaultBodyLimit : value;
    }
  }
  if (const YamlNode* maxBody = fields.get("graphql_max_body_bytes")) {
    std::int64_t value = integer(*maxBody, at("graphql_max_body_bytes"));
    // Zero is refused here, unlike in json_rpc. When the key is missing, the endpoint keeps the
    // value it was created with.
    if (value <= 0) {
      err(maxBody, at("graphql_max_body_bytes"), "graphql_max_body_bytes must be a positive integer");
    }
    endpoint.graphqlMaxBody = value;
  }
  if (auto persisted = nonEmpty("persisted_queries")) {
    if (*persisted != "deny" && *persisted != "allow_registered") {
      err(fields.get("persisted_queries"), at("persisted_queries"), "must be deny or allow_registered");
    }
    endpoint.persistedQueriesAllowRegistered = *persisted == "allow_registered";
  }
  const YamlNode* registry = fields.get("graphql_persisted_queries");
  if (registry && !isNull(*registry)) {
    std::string registryPath = at("graphql_persisted_queries");
    // Each entry is one registered operation under its id. The type is required and compared in
    // lower case as written, while the name and the fields may be left out.
    for (const auto& [id, value] : orderedMapping(*registry, registryPath)) {
      std::string entryPath = childPath(registryPath, id);
      auto entry = mapping(*value, entryPath, kPersistedQueryFields);
      GraphQLOperation operation;
      std::string typePath = childPath(entryPath, "operation_type");
      const YamlNode* type = entry.get("operation_type");
      if (!type) err(value, typePath, "required field is missing");
      operation.type = string(*type, typePath);
      if (!isOperationTypeName(operation.type)) err(type, typePath, "must be query, mutation or subscription");
      if (const YamlNode* name = entry.get("operation_name")) {
        operation.name = string(*name, childPath(entryPath, "operation_name"));
      }
      if (const YamlNode* names = entry.get("fields")) operation.fields = strings(*names, childPath(entryPath, "fields"));
      endpoint.graphqlRegistry[std::string(id)] = std::move(operation);
    }
  }

  // Credential keys: accepted, warned about, kept only for the ambiguity check.
  for (std::string_view key : kIgnoredCredentialKeys) {
    const YamlNode* value = fields.get(key);
    if (value && !isNull(*value)) {
      // The text names the key but no path, so endpoints with the same key share one warning.
      warn(std::string(key) + ": ignored \u2014 Halcyte binds each credential to its own hosts and signs AWS requests itself");
    }
  }
  if (fields.has("credential_signing") && !fields.has("signing_service")) {
    err(&node, at("signing_service"), "required with credential_signing");
  }

  AmbiguityKeys& keys = endpoint.ambiguity;
  // Moves the written list out, dropped entries included, so allowedRaw must not be used after
  // this line.
  keys.allowedIPsRaw = std::move(allowedRaw);
  keys.websocketCredentialRewrite = flag("websocket_credential_rewrite");
  keys.requestBodyCredentialRewrite = flag("request_body_credential_rewrite");
  keys.credentialSigning = nonEmpty("credential_signing").value_or("");
  keys.signingService = nonEmpty("signing_service").value_or("");
  keys.signingRegion = nonEmpty("signing_region").value_or("");
  const YamlNode* binding = fields.get("credential_binding");
  if (binding && !isNull(*binding)) {
    // Set apart from the provider, so an empty binding mapping is still known to have been
    // written.
    keys.hasCredentialBinding = true;
    auto bindingFields = mapping(*binding, at("credential_binding"), kCredentialBindingFields);
    if (const YamlNode* provider = bindingFields.get("provider")) {
      keys.credentialBindingProvider = string(*provider, childPath(at("credential_binding"), "provider"));
    }
  }
  return endpoint;
}

}  // namespace halcyte::vizarovav
