// Layer-7 rule bodies (REST, JSON-RPC, MCP, GraphQL), glob lists and the
// `mcp` options block of an endpoint.

#include "SandboxEngine/policy/policy_reader.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::vizarovav {
namespace {

bool isPattern(std::string_view method) { return method.find_first_of("*?[") != std::string_view::npos; }

bool isGraphQLOperationType(std::string_view type) {
  return type == "query" || type == "mutation" || type == "subscription";
}

const std::vector<std::string_view> kGlobListFields{"any", "glob"};
const std::vector<std::string_view> kParamsFields{"name"};
const std::vector<std::string_view> kMCPFields{"versions", "max_body_bytes", "strict_tool_names",
                                                "allow_all_known_mcp_methods"};

}  // namespace

// One list serves the REST, RPC and GraphQL matchers, so the unknown-field check accepts another
// kind's field too; each matcher looks up just the fields it needs. The list is static because
// Keys is a span and does not own its elements.
const std::vector<std::string_view>& Reader::ruleBodyFields() {
  static const std::vector<std::string_view> fields{"method",         "path",   "query", "command", "operation_type",
                                                    "operation_name", "fields", "tool",  "params"};
  return fields;
}

// A matcher is either one scalar or a mapping with `any`, `glob` or both. {any: [a, b], glob: c}
// gives a, b, c in that order. A bare list faults in mapping, and a null faults in string.
std::vector<std::string> Reader::globList(const YamlNode& node, const std::string& path) const {
  if (node.isScalar()) return {string(node, path)};
  auto body = mapping(node, path, kGlobListFields);
  std::vector<std::string> patterns;
  if (const YamlNode* any = body.get("any")) patterns = strings(*any, childPath(path, "any"));
  if (const YamlNode* glob = body.get("glob")) patterns.push_back(string(*glob, childPath(path, "glob")));
  // Reached by {} and by an `any` that is null or an empty list with no `glob` beside it.
  if (patterns.empty()) err(&node, path, "empty matcher");
  return patterns;
}

RequestMatcher Reader::matcher(const YamlNode& body, const std::string& path) const {
  auto fields = mapping(body, path, ruleBodyFields());
  RequestMatcher result;
  std::string methodPath = childPath(path, "method");
  if (const YamlNode* method = fields.get("method")) result.method = string(*method, methodPath);
  // A quoted "" ends here as well as an absent key; a null has already faulted in string.
  if (result.method.empty()) err(&body, methodPath, "required field is missing");
  std::string pathPath = childPath(path, "path");
  if (const YamlNode* selector = fields.get("path")) result.path = string(*selector, pathPath);
  if (result.path.empty()) err(&body, pathPath, "required field is missing");
  const YamlNode* query = fields.get("query");
  if (query && !isNull(*query)) {
    std::string queryPath = childPath(path, "query");
    // Query parameter names are the author's own, so orderedMapping is used, which has no list of
    // allowed keys. Pairs are assigned in document order, so of two names with equal text the
    // later one wins, as in Mapping::get.
    for (const auto& [name, value] : orderedMapping(*query, queryPath)) {
      result.query[std::string(name)] = QueryMatcher{globList(*value, childPath(queryPath, name))};
    }
  }
  result.method = unicode::uppercased(result.method);
  return result;
}

RPCMatcher Reader::rpcMatcher(const YamlNode& body, const std::string& path, bool mcp,
                              const MCPOptions& options) const {
  auto fields = mapping(body, path, ruleBodyFields());
  RPCMatcher result;
  std::string methodPath = childPath(path, "method");
  const YamlNode* method = fields.get("method");
  if (method && !isNull(*method)) {
    std::string text = string(*method, methodPath);
    if (isPattern(text)) {
      if (!mcp) {
        if (text != "*") err(method, methodPath, "JSON-RPC methods must be exact or '*'");
      } else if (text == "*") {
        err(method, methodPath, "'*' is not allowed for MCP; use mcp.allow_all_known_mcp_methods");
      } else if (text.rfind("tools/", 0) != 0) {
        err(method, methodPath, "globs are allowed only in the tools/ family");
      }
    }
    // A quoted "" leaves the method unset, so the next check treats it like an absent or null one.
    if (!text.empty()) result.method = std::move(text);
  }
  // A rule may omit its method only under MCP with allowAllKnown set; the options must therefore
  // be read before the rules that use them.
  if (!result.method && !(mcp && options.allowAllKnown)) err(&body, methodPath, "required field is missing");
  if (!mcp) return result;

  std::string toolPath = childPath(path, "tool");
  const YamlNode* tool = fields.get("tool");
  if (tool && !isNull(*tool)) result.tool = globList(*tool, toolPath);
  const YamlNode* params = fields.get("params");
  if (params && !isNull(*params)) {
    std::string paramsPath = childPath(path, "params");
    auto paramFields = mapping(*params, paramsPath, kParamsFields);
    if (const YamlNode* name = paramFields.get("name")) {
      auto patterns = globList(*name, childPath(paramsPath, "name"));
      // `tool` and `params.name` feed one list: tool: a with params: {name: b} gives a, b. The
      // optional must hold a list before anything is inserted into it.
      if (!result.tool) result.tool.emplace();
      result.tool->insert(result.tool->end(), patterns.begin(), patterns.end());
    }
  }
  if (result.tool) {
    if (result.method == "tools/call" || options.allowAllKnown) {
      for (const auto& pattern : *result.tool) {
        if (pattern.find('*') == std::string::npos) continue;
        if (!options.strictToolNames) {
          err(&body, toolPath, "wildcard tool matchers require mcp.strict_tool_names: true");
        }
        // The answer depends on the options and not on the pattern, so the first pattern with a
        // '*' settles it for the whole list.
        break;
      }
    } else {
      err(&body, methodPath, "rules with tool must set method: tools/call");
    }
  }
  return result;
}

GraphQLMatcher Reader::graphqlMatcher(const YamlNode& body, const std::string& path, bool /*isDeny*/) const {
  auto fields = mapping(body, path, ruleBodyFields());
  GraphQLMatcher result;
  std::string typePath = childPath(path, "operation_type");
  const YamlNode* type = fields.get("operation_type");
  if (!type) err(&body, typePath, "required field is missing");
  result.operationType = string(*type, typePath);
  // The comparison is case-sensitive: "query" passes and "Query" faults.
  if (!isGraphQLOperationType(result.operationType)) {
    err(type, typePath, "must be query, mutation or subscription");
  }
  const YamlNode* name = fields.get("operation_name");
  if (name && !isNull(*name)) {
    std::string text = string(*name, childPath(path, "operation_name"));
    if (!text.empty()) result.operationName = std::move(text);
  }
  const YamlNode* names = fields.get("fields");
  if (names && !isNull(*names)) {
    auto list = strings(*names, childPath(path, "fields"));
    // An empty list, like a null or an absent key, leaves the fields unset, so a set value holds
    // at least one name.
    if (!list.empty()) result.fields = std::move(list);
  }
  return result;
}

MCPOptions Reader::mcpOptions(const YamlNode* node, const std::string& path) const {
  MCPOptions options;
  // An absent or null block gives the defaults of MCPOptions; inside a block, each key left out
  // keeps its own default.
  if (!node || isNull(*node)) return options;
  auto fields = mapping(*node, path, kMCPFields);
  if (const YamlNode* versions = fields.get("versions")) {
    std::string versionsPath = childPath(path, "versions");
    auto list = strings(*versions, versionsPath);
    const auto& known = knownMCPVersions();
    for (std::size_t i = 0; i < list.size(); ++i) {
      if (known.find(list[i]) == known.end()) {
        // The list holds texts without their nodes, so the fault takes the line of the whole
        // `versions` node and the index in the path singles out the entry.
        err(versions, indexPath(versionsPath, i), "unsupported MCP revision '" + list[i] + "'");
      }
    }
    // A null or empty list keeps the default versions instead of clearing them.
    if (!list.empty()) options.versions = std::move(list);
  }
  if (const YamlNode* maxBody = fields.get("max_body_bytes")) {
    std::string maxPath = childPath(path, "max_body_bytes");
    std::int64_t value = integer(*maxBody, maxPath);
    if (value < 0) err(maxBody, maxPath, "must be a non-negative integer");
    // Zero selects 65536 and does not mean a limit of nothing or no limit; 1 stays 1, and -1 has
    // faulted above.
    options.maxBody = value == 0 ? 65536 : value;
  }
  if (const YamlNode* strict = fields.get("strict_tool_names")) {
    options.strictToolNames = boolean(*strict, childPath(path, "strict_tool_names"));
  }
  if (const YamlNode* all = fields.get("allow_all_known_mcp_methods")) {
    // Unlike `versions`, the two switches and the body limit do not take null: boolean and integer
    // fault on it.
    options.allowAllKnown = boolean(*all, childPath(path, "allow_all_known_mcp_methods"));
  }
  return options;
}

}  // namespace halcyte::vizarovav
