/*
 * Tests the judgement of GraphQL requests, mostly from end to end: small builders make POST and
 * GET requests and endpoints, evaluateGraphQL judges them, and the whole verdict is compared,
 * reason text included. The classification functions and evaluateGraphQLOps are called directly
 * where an intermediate value or an empty list is the point. Because reasons are matched exactly,
 * the texts here and in the rules must change together.
 */
#include "SandboxEngine/inspect/graphql_rules.h"

#include <gtest/gtest.h>

#include "Platform/crypto/sha256.h"

namespace halcyte {
namespace {

using namespace vizarovav;
using json = nlohmann::json;

// bodyComplete has to be set, because classifyGraphQL refuses an incomplete body before it looks
// at the method or the content.
L7Request postBody(std::string body, std::map<std::string, std::string> headers = {}) {
  L7Request request;
  request.method = "POST";
  request.path = "/graphql";
  request.headers = std::move(headers);
  request.body = std::move(body);
  request.bodyComplete = true;
  return request;
}

// dump() escapes quotes and line breaks, so the document reaches the reader exactly as written in
// the test.
L7Request postQuery(const std::string& document) { return postBody(json{{"query", document}}.dump()); }

// Each parameter maps to a list of values, which lets a test repeat one. With no body set the size
// counts as 0 and stays within the limit.
L7Request get(std::map<std::string, std::vector<std::string>> query) {
  L7Request request;
  request.method = "GET";
  request.path = "/graphql";
  request.query = std::move(query);
  request.bodyComplete = true;
  return request;
}

// The allow list takes effect only when access is std::nullopt, since a preset replaces it; the
// deny list applies in both cases.
Endpoint graphQLEndpoint(std::optional<AccessPreset> access, std::vector<GraphQLMatcher> allow = {},
                         std::vector<GraphQLMatcher> deny = {}) {
  Endpoint endpoint;
  endpoint.l7 = L7Protocol::graphql;
  endpoint.access = access;
  endpoint.gqlRules = std::move(allow);
  endpoint.gqlDenyRules = std::move(deny);
  return endpoint;
}

// Arguments left out place no restriction, so matcher("*") matches every operation.
GraphQLMatcher matcher(std::string type, std::optional<std::string> name = std::nullopt,
                       std::optional<std::vector<std::string>> fields = std::nullopt) {
  return {std::move(type), std::move(name), std::move(fields)};
}

EndpointVerdict rejected(const std::string& message) { return EndpointVerdict::deny("GraphQL request rejected: " + message); }

// Operation rules: access presets, deny rules before allow rules, field tests
// (one field for deny, every field for allow), names and type case.
TEST(GraphQLRulesTest, JudgesOperationsAgainstTheRules) {
  const Endpoint readOnly = graphQLEndpoint(AccessPreset::readOnly);
  const Endpoint readWrite = graphQLEndpoint(AccessPreset::readWrite);
  const Endpoint full = graphQLEndpoint(AccessPreset::full);
  const Endpoint denyAll = graphQLEndpoint(AccessPreset::full, {}, {matcher("*")});
  // Covers three things at once: field patterns in an allow rule, a name pattern, and a deny rule
  // for other fields of the same type. The type is spelled "Query" to show that case is ignored.
  const Endpoint fieldRules =
      graphQLEndpoint(std::nullopt, {matcher("mutation", std::nullopt, std::vector<std::string>{"create*"}),
                                     matcher("Query", "Get*")},
                      {matcher("mutation", std::nullopt, std::vector<std::string>{"delete*"})});
  const Endpoint noRules = graphQLEndpoint(std::nullopt);
  const auto denied = [](const std::string& text) { return EndpointVerdict::deny(text); };
  struct Case {
    std::string document;
    // Points at the endpoints declared above, which live until the end of the test and so outlast
    // the table.
    const Endpoint* endpoint;
    EndpointVerdict expected;
  };
  // Only root fields count, so createUser with a nested deleteMe is allowed, while "createUser
  // other" fails because other matches no allow pattern. The undefined fragment leaves no root
  // field, which an allow rule with fields does not accept. "{ user }" has no name, so "Get*" is
  // tried against an empty string and fails.
  const std::vector<Case> cases = {
      {"{ a }", &readOnly, EndpointVerdict::allow()},
      {"mutation { m }", &readOnly, denied("GraphQL mutation not permitted by policy")},
      {"mutation M { m }", &readOnly, denied("GraphQL mutation M not permitted by policy")},
      {"{ a }", &readWrite, EndpointVerdict::allow()},
      {"mutation { m }", &readWrite, EndpointVerdict::allow()},
      {"subscription { s }", &readWrite, denied("GraphQL subscription not permitted by policy")},
      {"subscription { s }", &full, EndpointVerdict::allow()},
      {"{ a }", &denyAll, denied("GraphQL operation blocked by endpoint policy")},
      {"mutation { deleteUser(id: 1) { id } }", &fieldRules, denied("GraphQL operation blocked by endpoint policy")},
      {"mutation { createUser(id: 1) { deleteMe } }", &fieldRules, EndpointVerdict::allow()},
      {"mutation { createUser other }", &fieldRules, denied("GraphQL mutation not permitted by policy")},
      {"mutation { ...Undefined }", &fieldRules, denied("GraphQL mutation not permitted by policy")},
      {"query GetUser { user }", &fieldRules, EndpointVerdict::allow()},
      {"query Other { user }", &fieldRules, denied("GraphQL query Other not permitted by policy")},
      {"{ user }", &fieldRules, denied("GraphQL query not permitted by policy")},
      {"{ a }", &noRules, denied("GraphQL query not permitted by policy")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluateGraphQL(postQuery(c.document), *c.endpoint), c.expected) << c.document;
  }
}

// Every classification failure, each reported behind "GraphQL request rejected: ".
TEST(GraphQLRulesTest, RefusesRequestsThatCannotBeClassified) {
  const Endpoint full = graphQLEndpoint(AccessPreset::full);
  // The body is a good one, so the method alone causes the refusal.
  L7Request put = postQuery("{ a }");
  put.method = "PUT";
  // Wrong in two ways, method and encoding; the expected text shows that the encoding is checked
  // first. The odd value also proves that blanks are trimmed and case is lowered before the
  // comparison.
  L7Request gzipPut = put;
  gzipPut.headers["content-encoding"] = " GZip\t";
  // The body is tiny, yet it is refused with the size text, which quotes the endpoint's default
  // limit of 65536.
  L7Request incomplete = postQuery("{ a }");
  incomplete.bodyComplete = false;
  Endpoint small = full;
  small.graphqlMaxBody = 10;
  // The query parameter is good and would be allowed; 11 bytes of body against a limit of 10
  // refuse the request, which shows that the limit holds for GET too.
  L7Request getWithBody = get({{"query", {"{ a }"}}});
  getWithBody.body = std::string(11, ' ');
  struct Case {
    L7Request request;
    const Endpoint* endpoint;
    EndpointVerdict expected;
  };
  // In the raw strings, backslashes are left for the JSON reader: " \n\t" turns into a space, a
  // line break and a tab only after parsing, so that query is present but blank. The body with two
  // "query" members is refused outright and neither of them is picked. Extensions that are not
  // JSON are dropped, so that case ends in the error for a missing document.
  const std::vector<Case> cases = {
      {put, &full, rejected("unsupported GraphQL HTTP method PUT")},
      {gzipPut, &full, rejected("GraphQL request content-encoding \"gzip\" is not supported")},
      {postBody("x", {{"content-type", " Multipart/form-data; boundary=x"}}), &full,
       rejected("GraphQL multipart requests are not supported")},
      {incomplete, &full, rejected("GraphQL request body exceeds 65536 byte inspection limit")},
      {postBody(std::string(11, ' ')), &small, rejected("GraphQL request body exceeds 10 byte inspection limit")},
      {getWithBody, &small, rejected("GraphQL request body exceeds 10 byte inspection limit")},
      {postBody(""), &full, rejected("GraphQL POST body is empty")},
      {postBody("{"), &full, rejected("GraphQL request body is not valid JSON")},
      {postBody(R"({"query":"{ a }","query":"mutation { m }"})"), &full, rejected("GraphQL request body is not valid JSON")},
      {postBody("[]"), &full, rejected("GraphQL batch request is empty")},
      {postBody(R"("{ a }")"), &full, rejected("GraphQL JSON envelope must be an object or array")},
      {postBody(R"([{"query":"{ a }"}, 5])"), &full, rejected("GraphQL batch item must be an object")},
      {postBody(R"({"query":"{ a(b: 1 }"})"), &full, rejected("GraphQL document parse error: unbalanced '('")},
      {postBody(R"({"query":"query A { a } query B { b }"})"), &full,
       rejected("GraphQL document has multiple operations but no operationName")},
      {postBody(R"({"query":"query A { a }","operationName":"X"})"), &full,
       rejected("GraphQL operationName \"X\" was not found")},
      {postBody(R"({"query":" \n\t"})"), &full, rejected("GraphQL request has no query document or persisted query identifier")},
      {get({{"query", {"{ a }", "{ b }"}}}), &full, rejected("GraphQL GET parameter \"query\" must not appear more than once")},
      {get({{"id", {"1"}}, {"queryId", {"2"}}}), &full,
       rejected("GraphQL GET persisted-query id parameters \"id\" and \"queryId\" must not be combined")},
      {get({{"extensions", {"{not json"}}}), &full,
       rejected("GraphQL request has no query document or persisted query identifier")},
  };
  for (const auto& c : cases) {
    // Many requests here have similar bodies, so the expected reason is printed to tell which case
    // failed; value_or covers a verdict that carries none.
    EXPECT_EQ(evaluateGraphQL(c.request, *c.endpoint), c.expected) << c.expected.reason.value_or("");
  }
  L7Request identity = postQuery("{ a }");
  // Trimmed and lowered, this becomes "identity", the one non-empty encoding that is accepted.
  identity.headers["content-encoding"] = "Identity ";
  EXPECT_EQ(evaluateGraphQL(identity, full), EndpointVerdict::allow());
}

// Envelopes: batches judged in order, GET parameters, operation selection.
TEST(GraphQLRulesTest, ReadsEnvelopesFromBodiesAndQueryStrings) {
  const Endpoint readOnly = graphQLEndpoint(AccessPreset::readOnly);
  // The first item alone would pass the read-only preset; the mutation after it denies the whole
  // batch.
  EXPECT_EQ(evaluateGraphQL(postBody(R"([{"query":"{ a }"},{"query":"mutation { m }"}])"), readOnly),
            EndpointVerdict::deny("GraphQL mutation not permitted by policy"));
  // operationName selects Q, so the mutation in the same document is not the operation that gets
  // judged.
  EXPECT_EQ(evaluateGraphQL(postBody(R"({"query":"mutation M { m } query Q { q }","operationName":"Q"})"), readOnly),
            EndpointVerdict::allow());
  // The empty id counts as absent. Were it kept, the denial would speak of an unregistered query
  // instead of the mutation.
  EXPECT_EQ(evaluateGraphQL(get({{"query", {"mutation { m }"}}, {"id", {""}}}), readOnly),
            EndpointVerdict::deny("GraphQL mutation not permitted by policy"));

  // Classification does not consult the registry, so doc-1 need not be registered here. The value
  // 100 is the body limit, which a request without a body can't exceed.
  auto op = classifyGraphQL(get({{"query", {"query Q { q }"}}, {"operationName", {"Q"}}, {"documentId", {"doc-1"}}}), 100);
  ASSERT_TRUE(op);
  EXPECT_EQ(op->front().op, (GraphQLOperation{"query", "Q", {"q"}}));
  // persisted is true although a document came along: it records that an identifier was sent, not
  // that the document is missing.
  EXPECT_TRUE(op->front().persisted);
  EXPECT_EQ(op->front().id, "doc-1");

  // The first present id member decides, even when it is not a string.
  auto envelope = classifyGraphQLEnvelope(json{{"id", 5}, {"queryId", "q"}, {"extensions", {{"persistedQuery", {{"sha256Hash", "h"}}}}}});
  ASSERT_TRUE(envelope);
  EXPECT_EQ(envelope->id, std::nullopt);
  EXPECT_EQ(envelope->hash, "h");
  // With the hash as the only lead, the operation keeps an empty type, which makes
  // evaluateGraphQLOps look it up.
  EXPECT_EQ(envelope->op, (GraphQLOperation{"", std::nullopt, {}}));
}

// Persisted queries resolve only through the registry when the endpoint allows
// registered queries. An identifier sent with a document that it does not
// name must resolve too, and the stored operation is judged as well, since a
// server may run it instead of the document.
TEST(GraphQLRulesTest, ResolvesPersistedQueriesThroughTheRegistry) {
  Endpoint endpoint = graphQLEndpoint(AccessPreset::readOnly);
  endpoint.graphqlRegistry["abc123"] = {"query", "Stored", {"s"}};
  endpoint.graphqlRegistry["evil"] = {"mutation", "Drop", {"drop"}};
  const std::string notRegistered = "GraphQL persisted query is not registered";
  // The version member is there as a client would send it; persistedHash reads only sha256Hash.
  auto hashOnly = [](const std::string& hash) {
    return postBody(json{{"extensions", {{"persistedQuery", {{"version", 1}, {"sha256Hash", hash}}}}}}.dump());
  };
  // extra is taken by value, so adding the query leaves the caller's object, such as the constant
  // ownHash, unchanged.
  auto withDocument = [](const std::string& document, json extra) {
    extra["query"] = document;
    return postBody(extra.dump());
  };

  // The key is in the registry already, so this denial comes from the switch that is still off;
  // the same request passes once it is set.
  EXPECT_EQ(evaluateGraphQL(hashOnly("abc123"), endpoint), EndpointVerdict::deny(notRegistered));
  endpoint.persistedQueriesAllowRegistered = true;
  EXPECT_EQ(evaluateGraphQL(hashOnly("abc123"), endpoint), EndpointVerdict::allow());
  EXPECT_EQ(evaluateGraphQL(hashOnly("unknown"), endpoint), EndpointVerdict::deny(notRegistered));
  // Being registered is not enough: the stored mutation is still held against the read-only
  // preset.
  EXPECT_EQ(evaluateGraphQL(hashOnly("evil"), endpoint), EndpointVerdict::deny("GraphQL mutation Drop not permitted by policy"));
  EXPECT_EQ(evaluateGraphQL(get({{"id", {"abc123"}}}), endpoint), EndpointVerdict::allow());

  const std::string document = "{ a }";
  // This hash is not in the registry, yet the request passes, because it equals the document's own
  // SHA-256 and so needs no lookup.
  const json ownHash = {{"extensions", {{"persistedQuery", {{"sha256Hash", sha256Hex(document)}}}}}};
  EXPECT_EQ(evaluateGraphQL(withDocument(document, ownHash), endpoint), EndpointVerdict::allow());
  // The same permitted document with three ids: an unknown one is refused at the lookup, one that
  // stands for a mutation is refused by the preset, and one that stands for a query passes, since
  // both operations are then allowed.
  EXPECT_EQ(evaluateGraphQL(withDocument(document, {{"id", "unknown"}}), endpoint), EndpointVerdict::deny(notRegistered));
  EXPECT_EQ(evaluateGraphQL(withDocument(document, {{"id", "evil"}}), endpoint),
            EndpointVerdict::deny("GraphQL mutation Drop not permitted by policy"));
  EXPECT_EQ(evaluateGraphQL(withDocument(document, {{"id", "abc123"}}), endpoint), EndpointVerdict::allow());
  // Classification refuses an empty batch itself and otherwise returns at least one operation, so
  // this answer can be reached only by a direct call.
  EXPECT_EQ(evaluateGraphQLOps({}, endpoint), EndpointVerdict::deny("GraphQL request has no operation"));
}

}  // namespace
}  // namespace halcyte
