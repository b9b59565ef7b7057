/*
 * Pins the verdicts and reason texts of evaluateJSONRPC, and the split made by rpcMessages. The
 * helpers build a request and an endpoint, and each table row compares the whole EndpointVerdict,
 * so a changed kind or a changed word fails. The first table keeps the endpoint fixed and varies
 * the request, the second varies body and rules together, and the last test calls rpcMessages
 * directly.
 */
#include "SandboxEngine/inspect/json_rpc_rules.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using namespace vizarovav;

// Passing nullopt gives a request without a body, which is a separate case from an empty string.
// With `complete` false, even a short body stands for one that was cut off.
L7Request post(std::optional<std::string> body, bool complete = true, std::string method = "POST") {
  L7Request request;
  request.method = std::move(method);
  request.path = "/rpc";
  request.body = std::move(body);
  request.bodyComplete = complete;
  return request;
}

// The allow list is the first argument although deny rules are applied first. An empty allow list
// permits no method.
Endpoint jsonRPCEndpoint(std::vector<RPCMatcher> allow, std::vector<RPCMatcher> deny = {}, std::int64_t maxBody = 65536) {
  Endpoint endpoint;
  endpoint.l7 = L7Protocol::jsonRPC;
  endpoint.rpcRules = std::move(allow);
  endpoint.rpcDenyRules = std::move(deny);
  endpoint.jsonRPCMaxBody = maxBody;
  return endpoint;
}

// With nullopt the matcher has no method pattern and so matches every method. The second member
// stays absent because the JSON-RPC rules do not read it.
RPCMatcher rule(std::optional<std::string> method) { return RPCMatcher{std::move(method), std::nullopt}; }

// The envelope checks, in their order, with the texts request evaluation
// reports.
TEST(JSONRPCRulesTest, JudgesTheEnvelope) {
  // One allow rule without a pattern admits every method, so each refusal in the table comes from
  // the envelope checks and not from the rules.
  const Endpoint any = jsonRPCEndpoint({rule(std::nullopt)}, {}, 100);
  // The text around the filler takes 26 bytes, 24 before it and 2 after, so 74 `x` bring the body
  // to the limit of 100. The row that appends a space then tests 101.
  const std::string exactly100 = R"({"method":"m","params":")" + std::string(100 - 26, 'x') + R"("})";
  ASSERT_EQ(exactly100.size(), 100u);
  const std::string notValid = "request is not valid JSON-RPC";
  struct Case {
    L7Request request;
    EndpointVerdict expected;
  };
  const std::vector<Case> cases = {
      {post(R"({"method":"m"})", true, "GET"), EndpointVerdict::abstain()},
      {post(R"({"method":"m"})", true, "PUT"), EndpointVerdict::abstain()},
      {post(R"({"method":"m"})", true, "post"), EndpointVerdict::abstain()},
      {post(std::nullopt), EndpointVerdict::reject("JSON-RPC request has no body")},
      {post(""), EndpointVerdict::reject("JSON-RPC request has no body")},
      {post(exactly100), EndpointVerdict::allow()},
      {post(exactly100 + " "), EndpointVerdict::reject("JSON-RPC request body exceeds the 100-byte inspection limit")},
      {post(R"({"method":"m"})", false), EndpointVerdict::reject("JSON-RPC request body exceeds the 100-byte inspection limit")},
      {post("[]"), EndpointVerdict::reject(notValid)},
      {post(R"("x")"), EndpointVerdict::reject(notValid)},
      {post("5"), EndpointVerdict::reject(notValid)},
      {post("{"), EndpointVerdict::reject(notValid)},
      {post(R"({"method":7})"), EndpointVerdict::reject(notValid)},
      {post(R"([{"method":"a"}, 3])"), EndpointVerdict::reject(notValid)},
      {post(R"({"method":"a","method":"b"})"), EndpointVerdict::reject(notValid)},
      {post(R"({"method":"m"})"), EndpointVerdict::allow()},
      {post(R"({"method":7,"result":1})"),
       EndpointVerdict::reject("JSON-RPC response frames are not permitted from client to server")},
      {post(R"([{"jsonrpc":"2.0","id":1,"result":{}}])"),
       EndpointVerdict::reject("JSON-RPC response frames are not permitted from client to server")},
      {post(R"([{"method":"a"},{"id":2,"error":null}])"),
       EndpointVerdict::reject("JSON-RPC response frames are not permitted from client to server")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(evaluateJSONRPC(c.request, any), c.expected) << c.request.method << " " << c.request.body.value_or("<none>");
  }
}

// Deny rules before allow rules, per message in batch order; exact, "*" and
// glob method patterns.
TEST(JSONRPCRulesTest, AppliesDenyThenAllowRules) {
  struct Case {
    std::string body;
    Endpoint endpoint;
    EndpointVerdict expected;
  };
  // In the first row admin.drop matches both `*` and `admin.*`, and deny wins although tools/list
  // passed before it. The last row shows that the value of `jsonrpc` is not examined.
  const std::vector<Case> cases = {
      {R"([{"method":"tools/list"},{"method":"admin.drop"}])", jsonRPCEndpoint({rule("*")}, {rule("admin.*")}),
       EndpointVerdict::deny("JSON-RPC admin.drop blocked by deny rule")},
      {R"({"method":"anything"})", jsonRPCEndpoint({rule("*")}, {rule(std::nullopt)}),
       EndpointVerdict::deny("JSON-RPC anything blocked by deny rule")},
      {R"({"method":"tools/list"})", jsonRPCEndpoint({}), EndpointVerdict::abstain("JSON-RPC tools/list not permitted by policy")},
      {R"({"method":"eth_call"})", jsonRPCEndpoint({rule("eth_*")}), EndpointVerdict::allow()},
      {R"({"method":"eth.call"})", jsonRPCEndpoint({rule("eth*")}), EndpointVerdict::abstain("JSON-RPC eth.call not permitted by policy")},
      {R"({"method":"Ping"})", jsonRPCEndpoint({rule("ping")}), EndpointVerdict::abstain("JSON-RPC Ping not permitted by policy")},
      {R"({"method":"ping"})", jsonRPCEndpoint({rule("pong"), rule("ping")}), EndpointVerdict::allow()},
      {R"([{"method":"ping"},{"method":"pong"}])", jsonRPCEndpoint({rule("ping")}),
       EndpointVerdict::abstain("JSON-RPC pong not permitted by policy")},
      {R"({"method":"x","jsonrpc":"1.0"})", jsonRPCEndpoint({rule("x")}), EndpointVerdict::allow()},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluateJSONRPC(post(c.body), c.endpoint), c.expected) << c.body;
}

TEST(JSONRPCRulesTest, SplitsBodiesIntoMessages) {
  // A null result still marks a response, because the presence of the member is tested and not its
  // value.
  EXPECT_EQ(rpcMessages(R"([{"method":"a"},{"result":null}])"),
            (std::vector<RPCMessage>{{"a", false}, {std::nullopt, true}}));
  // Deep nesting inside params is read without recursion and costs no more than the text.
  const std::string deep = R"({"method":"m","params":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_EQ(rpcMessages(deep), (std::vector<RPCMessage>{{"m", false}}));
}

}  // namespace
}  // namespace halcyte
