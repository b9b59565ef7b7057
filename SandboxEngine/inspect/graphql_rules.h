#pragma once

// GraphQL request envelopes and operation rules of endpoints whose protocol is
// graphql (and of GraphQL-configured WebSocket endpoints): the operations a
// request asks to run, found in the query string (GET) or the JSON body (POST,
// single or batch), and their judgement against the endpoint's deny rules,
// persisted-query registry and allow rules. Pure functions; safe on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "Platform/core/result.h"
#include "SandboxEngine/inspect/graphql_document.h"
#include "SandboxEngine/policy/endpoint_verdict.h"
#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte::vizarovav {

// One operation that a request asks to run.
struct GraphQLRequestOp {
  // For a persisted query without a document: type empty, the requested name, no fields.
  GraphQLOperation op;
  bool persisted = false;            // the request carried a hash or an id
  std::optional<std::string> hash;   // extensions.persistedQuery.sha256Hash, when not empty
  std::optional<std::string> id;     // the persisted-query id parameter or member
  // Identifiers that came with a document but do not provably name it (an id,
  // or a hash other than the document's own SHA-256). A server may run the
  // stored operation instead of the document, so each must resolve through the
  // registry and its operation is judged as well.
  std::vector<std::string> unverifiedIdentifiers;

  bool operator==(const GraphQLRequestOp&) const = default;
};

using GraphQLError = GraphQLDocument::ParseError;

EndpointVerdict evaluateGraphQL(const L7Request& request, const Endpoint& endpoint);

Result<std::vector<GraphQLRequestOp>, GraphQLError> classifyGraphQL(const L7Request& request, std::int64_t maxBody);

// Maps one envelope object (members "query", "operationName", "extensions" and
// the first present of "id", "documentId", "queryId").
Result<GraphQLRequestOp, GraphQLError> classifyGraphQLEnvelope(const nlohmann::json& object);

Result<GraphQLRequestOp, GraphQLError> graphQLEnvelope(const std::optional<std::string>& query,
                                                        const std::optional<std::string>& name,
                                                        const std::optional<nlohmann::json>& extensions,
                                                        const std::optional<std::string>& id);

// extensions.persistedQuery.sha256Hash when it is a string.
std::optional<std::string> persistedHash(const std::optional<nlohmann::json>& extensions);

EndpointVerdict evaluateGraphQLOps(const std::vector<GraphQLRequestOp>& ops, const Endpoint& endpoint);

// The allow rules: the access preset's fixed list, or the endpoint's own.
std::vector<GraphQLMatcher> graphqlAllowMatchers(const Endpoint& endpoint);

}  // namespace halcyte::vizarovav
