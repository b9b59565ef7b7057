/*
 * Decides whether a GraphQL request may pass an endpoint. Headers, body size and method are
 * screened first; then the GET parameters or the JSON body become envelopes, and each envelope is
 * reduced to one chosen operation plus its persisted-query identifiers. Identifiers are resolved
 * through the endpoint's registry, and each resulting operation must escape the deny rules and
 * match an allow rule. One failing operation denies the whole request. Failures travel as Result
 * values until evaluateGraphQL turns them into a denial.
 */
#include "SandboxEngine/inspect/graphql_rules.h"

#include <algorithm>

#include "Platform/crypto/sha256.h"
#include "SandboxEngine/inspect/inspected_json.h"
#include "SandboxEngine/matching/rego_glob.h"

namespace halcyte::vizarovav {
namespace {

GraphQLError graphqlRulesFailure(std::string message) { return GraphQLError{std::move(message)}; }

// Changes only the bytes A to Z, independent of the locale, so the bytes of multi-byte UTF-8
// characters pass through unaltered.
std::string lowerASCII(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// The result is a view into the argument and must not outlive it. Text of blanks alone returns
// early; after that the backward search is bound to find something, as " a " shows: first and last
// are both 1, so the length is 1.
std::string_view graphqlRulesTrim(std::string_view text, std::string_view blanks) {
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

// The lookup takes the exact key, so header names must be stored in lower case. A missing header
// and a blank one both give an empty string, and " GZip\t" gives "gzip".
std::string headerValue(const L7Request& request, const std::string& name) {
  auto found = request.headers.find(name);
  return found == request.headers.end() ? std::string() : lowerASCII(std::string(graphqlRulesTrim(found->second, " \t")));
}

// Names read from a document can't contain a dot, so this delimiter does not split them and a
// single * can span a whole name.
const std::vector<char32_t> nameDelimiters{U'.'};

// "*" covers every type, whereas an empty type matches nothing. Other values are compared without
// regard to ASCII case, so a rule for "Query" matches the operation type "query".
bool typeMatches(const GraphQLMatcher& rule, const GraphQLOperation& op) {
  if (rule.operationType == "*") return true;
  if (rule.operationType.empty()) return false;
  return lowerASCII(rule.operationType) == lowerASCII(op.type);
}

// An absent and an empty rule name both mean that the name does not matter. An anonymous operation
// is tested as the empty string, so the pattern "Get*" does not match it.
bool nameMatches(const GraphQLMatcher& rule, const GraphQLOperation& op) {
  if (!rule.operationName || rule.operationName->empty()) return true;
  return RegoGlob::match(*rule.operationName, nameDelimiters, op.name.value_or(""));
}

// An empty pattern list matches no field here, but in a rule it means no restriction on fields;
// both callers therefore handle that case before they call.
bool fieldMatches(const std::vector<std::string>& patterns, const std::string& field) {
  return std::any_of(patterns.begin(), patterns.end(),
                     [&](const std::string& pattern) { return RegoGlob::match(pattern, nameDelimiters, field); });
}

// Deny rules need one listed field; allow rules need every field listed.
bool denyRuleMatches(const GraphQLMatcher& rule, const GraphQLOperation& op) {
  if (!typeMatches(rule, op) || !nameMatches(rule, op)) return false;
  if (!rule.fields || rule.fields->empty()) return true;
  return std::any_of(op.fields.begin(), op.fields.end(), [&](const std::string& f) { return fieldMatches(*rule.fields, f); });
}

bool allowRuleMatches(const GraphQLMatcher& rule, const GraphQLOperation& op) {
  if (!typeMatches(rule, op) || !nameMatches(rule, op)) return false;
  if (!rule.fields || rule.fields->empty()) return true;
  // all_of is true for an empty range, so without the first test an operation with no root fields,
  // such as "mutation { ...Undefined }", would satisfy any field list.
  return !op.fields.empty() &&
         std::all_of(op.fields.begin(), op.fields.end(), [&](const std::string& f) { return fieldMatches(*rule.fields, f); });
}

// Returns a copy, which callers may move from without touching the registry. A disabled registry
// and an unknown key give the same empty result, so both end in the same denial.
std::optional<GraphQLOperation> registered(const Endpoint& endpoint, const std::string& key) {
  if (!endpoint.persistedQueriesAllowRegistered) return std::nullopt;
  auto found = endpoint.graphqlRegistry.find(key);
  if (found == endpoint.graphqlRegistry.end()) return std::nullopt;
  return found->second;
}

// A GET parameter that must appear at most once; absent when missing or empty.
Result<std::optional<std::string>, GraphQLError> singleParameter(const L7Request& request, const std::string& name) {
  auto found = request.query.find(name);
  if (found == request.query.end() || found->second.empty()) return std::optional<std::string>();
  // Occurrences are counted before their values are looked at, so a parameter sent twice is
  // refused even when one of the two is empty.
  if (found->second.size() > 1) {
    return fail(graphqlRulesFailure("GraphQL GET parameter \"" + name + "\" must not appear more than once"));
  }
  if (found->second.front().empty()) return std::optional<std::string>();
  return std::optional<std::string>(found->second.front());
}

// Gives a lone operation the same list shape as a batch, so that later steps have one form to
// handle.
Result<std::vector<GraphQLRequestOp>, GraphQLError> one(Result<GraphQLRequestOp, GraphQLError> op) {
  if (!op) return fail(op.error());
  return std::vector<GraphQLRequestOp>{std::move(op).value()};
}

Result<std::vector<GraphQLRequestOp>, GraphQLError> classifyGET(const L7Request& request) {
  auto query = singleParameter(request, "query");
  if (!query) return fail(query.error());
  auto operationName = singleParameter(request, "operationName");
  if (!operationName) return fail(operationName.error());
  auto extensionsText = singleParameter(request, "extensions");
  if (!extensionsText) return fail(extensionsText.error());
  std::optional<nlohmann::json> extensions;
  // Text that can't be read as JSON leaves extensions empty and raises no error of its own. With
  // no query and no id either, the request then fails in graphQLEnvelope for having no document or
  // identifier.
  if (*extensionsText) extensions = readInspectedJSON(**extensionsText, JSONTopLevel::objectOrArray, kMaxInspectedNesting);

  std::optional<std::string> id;
  std::string idName;
  // Empty values are skipped, so id= together with queryId=2 uses 2. Two filled parameters are
  // refused, since it would be open which one the server follows; idName is kept only to name the
  // first in that message.
  for (const std::string name : {"id", "documentId", "queryId"}) {
    auto value = singleParameter(request, name);
    if (!value) return fail(value.error());
    if (!*value) continue;
    if (id) {
      return fail(graphqlRulesFailure("GraphQL GET persisted-query id parameters \"" + idName + "\" and \"" + name +
                          "\" must not be combined"));
    }
    id = **value;
    idName = name;
  }
  return one(graphQLEnvelope(*query, *operationName, extensions, id));
}

Result<std::vector<GraphQLRequestOp>, GraphQLError> classifyPOST(const L7Request& request) {
  if (!request.body || request.body->empty()) return fail(graphqlRulesFailure("GraphQL POST body is empty"));
  // Its extensions are copied into each operation.
  auto body = readInspectedJSON(*request.body, JSONTopLevel::anyValue, kMaxInspectedNesting);
  // A repeated member also counts as invalid JSON, so one envelope can't carry two different
  // "query" texts.
  if (!body) return fail(graphqlRulesFailure("GraphQL request body is not valid JSON"));
  if (body->is_object()) return one(classifyGraphQLEnvelope(*body));
  if (!body->is_array()) return fail(graphqlRulesFailure("GraphQL JSON envelope must be an object or array"));
  if (body->empty()) return fail(graphqlRulesFailure("GraphQL batch request is empty"));
  std::vector<GraphQLRequestOp> ops;
  ops.reserve(body->size());
  // The first bad element fails the whole batch. The operations keep the order of the body, which
  // later settles whose denial is reported.
  for (const auto& element : *body) {
    if (!element.is_object()) return fail(graphqlRulesFailure("GraphQL batch item must be an object"));
    auto op = classifyGraphQLEnvelope(element);
    if (!op) return fail(op.error());
    ops.push_back(std::move(op).value());
  }
  return ops;
}

}  // namespace

// Classification failures get the "GraphQL request rejected: " prefix; denials that come from the
// rules are passed on without it.
EndpointVerdict evaluateGraphQL(const L7Request& request, const Endpoint& endpoint) {
  auto ops = classifyGraphQL(request, endpoint.graphqlMaxBody);
  if (!ops) return EndpointVerdict::deny("GraphQL request rejected: " + ops.error().message);
  return evaluateGraphQLOps(*ops, endpoint);
}

Result<std::vector<GraphQLRequestOp>, GraphQLError> classifyGraphQL(const L7Request& request, std::int64_t maxBody) {
  // The order of these checks decides which error is reported: a PUT with a gzip encoding is
  // refused for the encoding, not the method. Only an absent, blank or "identity" encoding goes
  // on, because the body is read as plain JSON text.
  if (const std::string encoding = headerValue(request, "content-encoding"); !encoding.empty() && encoding != "identity") {
    return fail(graphqlRulesFailure("GraphQL request content-encoding \"" + encoding + "\" is not supported"));
  }
  if (headerValue(request, "content-type").starts_with("multipart/")) {
    return fail(graphqlRulesFailure("GraphQL multipart requests are not supported"));
  }
  const std::size_t bodySize = request.body ? request.body->size() : 0;
  // Applies to GET as well, before the method is looked at. A body of exactly maxBody bytes
  // passes; an incomplete body is refused with the same text however few bytes are held, as its
  // full content is unknown.
  if (!request.bodyComplete || static_cast<std::int64_t>(bodySize) > maxBody) {
    return fail(graphqlRulesFailure("GraphQL request body exceeds " + std::to_string(maxBody) + " byte inspection limit"));
  }
  if (request.method == "GET") return classifyGET(request);
  if (request.method == "POST") return classifyPOST(request);
  return fail(graphqlRulesFailure("unsupported GraphQL HTTP method " + request.method));
}

Result<GraphQLRequestOp, GraphQLError> classifyGraphQLEnvelope(const nlohmann::json& object) {
  auto stringMember = [&](const char* name) -> std::optional<std::string> {
    auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
  };
  std::optional<nlohmann::json> extensions;
  if (auto found = object.find("extensions"); found != object.end()) extensions = *found;
  std::optional<std::string> id;
  for (const char* name : {"id", "documentId", "queryId"}) {
    // The break lies outside the type test, so {"id": 5, "queryId": "q"} gives no id at all and
    // does not fall through to "q".
    if (object.contains(name)) {
      id = stringMember(name);
      break;
    }
  }
  return graphQLEnvelope(stringMember("query"), stringMember("operationName"), extensions, id);
}

// Each level is tested for its type before it is used, since get<std::string>() throws on a value
// that is not a string. A mismatch at any level reads as no hash.
std::optional<std::string> persistedHash(const std::optional<nlohmann::json>& extensions) {
  if (!extensions || !extensions->is_object()) return std::nullopt;
  auto persisted = extensions->find("persistedQuery");
  if (persisted == extensions->end() || !persisted->is_object()) return std::nullopt;
  auto hash = persisted->find("sha256Hash");
  if (hash == persisted->end() || !hash->is_string()) return std::nullopt;
  return hash->get<std::string>();
}

Result<GraphQLRequestOp, GraphQLError> graphQLEnvelope(const std::optional<std::string>& query,
                                                        const std::optional<std::string>& name,
                                                        const std::optional<nlohmann::json>& extensions,
                                                        const std::optional<std::string>& id) {
  std::optional<std::string> hash = persistedHash(extensions);
  if (hash && hash->empty()) hash.reset();

  // A blank document counts as a missing one. The operation returned then has an empty type, which
  // is the mark by which evaluateGraphQLOps knows that it must fetch the real operation from the
  // registry.
  if (!query || graphqlRulesTrim(*query, " \t\r\n").empty()) {
    if (!id && !hash) return fail(graphqlRulesFailure("GraphQL request has no query document or persisted query identifier"));
    return GraphQLRequestOp{{"", name, {}}, true, hash, id, {}};
  }

  auto operations = GraphQLDocument::operations(*query);
  if (!operations) return fail(graphqlRulesFailure("GraphQL document parse error: " + operations.error().message));
  GraphQLOperation chosen;
  if (name && !name->empty()) {
    auto found = std::find_if(operations->begin(), operations->end(),
                              [&](const GraphQLOperation& op) { return op.name == *name; });
    if (found == operations->end()) return fail(graphqlRulesFailure("GraphQL operationName \"" + *name + "\" was not found"));
    chosen = std::move(*found);
  } else if (operations->size() > 1) {
    return fail(graphqlRulesFailure("GraphQL document has multiple operations but no operationName"));
  } else {
    // front() relies on the reader refusing documents without an operation, so exactly one entry
    // is left in this branch.
    chosen = std::move(operations->front());
  }

  GraphQLRequestOp result{std::move(chosen), hash || id, hash, id, {}};
  // The hash is lowered first so that upper-case hex can match too, and the digest covers the
  // query text as received, untrimmed. An id can't be checked against the document, so it is
  // listed whenever it is present.
  if (hash && lowerASCII(*hash) != sha256Hex(*query)) result.unverifiedIdentifiers.push_back(*hash);
  if (id) result.unverifiedIdentifiers.push_back(*id);
  return result;
}

// When a preset is set, the endpoint's own allow rules are not consulted. Preset matchers carry
// neither name nor fields, so they restrict by type alone.
std::vector<GraphQLMatcher> graphqlAllowMatchers(const Endpoint& endpoint) {
  if (!endpoint.access) return endpoint.gqlRules;
  auto only = [](const char* type) { return GraphQLMatcher{type, std::nullopt, std::nullopt}; };
  switch (*endpoint.access) {
    case AccessPreset::readOnly:
      return {only("query")};
    case AccessPreset::readWrite:
      return {only("query"), only("mutation")};
    case AccessPreset::full:
      return {only("*")};
  }
  // Reached only by an enum value outside the cases above; an empty list permits nothing.
  return {};
}

EndpointVerdict evaluateGraphQLOps(const std::vector<GraphQLRequestOp>& ops, const Endpoint& endpoint) {
  if (ops.empty()) return EndpointVerdict::deny("GraphQL request has no operation");
  const std::string notRegistered = "GraphQL persisted query is not registered";

  // Collects everything that could run before any rule is applied, so an unregistered identifier
  // denies ahead of the rules. A document "{ a }" sent with an id registered for a mutation puts
  // two operations in this list, and both must pass.
  std::vector<GraphQLOperation> resolved;
  resolved.reserve(ops.size());
  for (const GraphQLRequestOp& request : ops) {
    if (!request.persisted || !request.op.type.empty()) {
      resolved.push_back(request.op);
      for (const std::string& identifier : request.unverifiedIdentifiers) {
        auto stored = registered(endpoint, identifier);
        if (!stored) return EndpointVerdict::deny(notRegistered);
        resolved.push_back(std::move(*stored));
      }
      continue;
    }
    const std::optional<std::string>& key = request.hash ? request.hash : request.id;
    auto stored = key ? registered(endpoint, *key) : std::nullopt;
    if (!stored) return EndpointVerdict::deny(notRegistered);
    resolved.push_back(std::move(*stored));
  }

  // All operations go through the deny rules before an allow rule is tried, so a blocked operation
  // late in a batch is reported ahead of an earlier one that is merely not permitted.
  for (const GraphQLOperation& op : resolved) {
    for (const GraphQLMatcher& rule : endpoint.gqlDenyRules) {
      if (denyRuleMatches(rule, op)) return EndpointVerdict::deny("GraphQL operation blocked by endpoint policy");
    }
  }

  const std::vector<GraphQLMatcher> allowRules = graphqlAllowMatchers(endpoint);
  for (const GraphQLOperation& op : resolved) {
    // With no allow rules any_of is false, so an endpoint without a preset or rules refuses every
    // operation.
    const bool allowed =
        std::any_of(allowRules.begin(), allowRules.end(), [&](const GraphQLMatcher& rule) { return allowRuleMatches(rule, op); });
    if (!allowed) {
      std::string label = "GraphQL " + op.type;
      if (op.name && !op.name->empty()) label += " " + *op.name;
      return EndpointVerdict::deny(label + " not permitted by policy");
    }
  }
  return EndpointVerdict::allow();
}

}  // namespace halcyte::vizarovav
