/*
 * Tests how an MCP request over HTTP is accepted or refused, how an accepted exchange splits into
 * units, and how allow and deny rules judge a unit. Small builders make requests, endpoints, units
 * and rules; the two transport tables run each request through mcpTransportInspect and compare one
 * line of text, so a case pins the status, the reason wording and the calls found. The rule tests
 * skip the transport step and hand units straight to mcpAllows and mcpDenies. The last test joins
 * the two halves by feeding an inspected batch to mcpUnits.
 */
#include "SandboxEngine/inspect/mcp_transport.h"

#include <gtest/gtest.h>

#include "Platform/core/encoding.h"

namespace halcyte {
namespace transport_cases {

using namespace vizarovav;

// A body of std::nullopt means no body at all, which is kept apart from the empty string; the GET
// stream cases use both. With complete set to false the request stands for one whose body was not
// fully captured, and it is refused with the body-limit message although no byte of it is present.
L7Request request(std::string method, std::optional<std::string> body, std::map<std::string, std::string> headers = {},
                  bool complete = true) {
  L7Request r;
  r.method = std::move(method);
  r.path = "/mcp";
  r.headers = std::move(headers);
  r.body = std::move(body);
  r.bodyComplete = complete;
  return r;
}

// The default limit shows up in expected text: the incomplete-body case expects "65536-byte", so
// changing the default here breaks that string. The versions are stored as given, which lets a
// test allow a revision that does not exist.
Endpoint mcpEndpoint(std::vector<std::string> versions, std::int64_t maxBody = 65536) {
  Endpoint endpoint;
  endpoint.l7 = L7Protocol::mcp;
  endpoint.mcp.versions = std::move(versions);
  endpoint.mcp.maxBody = maxBody;
  return endpoint;
}

// "<status> <reason>" for a refusal, else the calls and flags of the info.
std::string describeTransport(const Result<MCPInfo, MCPRejection>& result) {
  // A refusal returns here, before value() is read; only an accepted result carries an MCPInfo.
  if (!result) return std::to_string(result.error().status) + " " + result.error().reason;
  const MCPInfo& info = result.value();
  std::string out = "ok";
  // Parentheses appear when the call has a tool, even an empty one: "ok tools/call(get_weather)"
  // against "ok tools/list". A batch lists its calls in order, separated by spaces.
  for (const MCPCall& call : info.calls) out += " " + call.method + (call.tool ? "(" + *call.tool + ")" : "");
  // The flags follow the calls in a fixed order, stream before response, so expected strings must
  // keep that order.
  if (info.receiveStream) out += " +stream";
  if (info.hasResponse) out += " +response";
  return out;
}

// Both arguments are pasted into the JSON as they stand: params must itself be valid JSON, and a
// method containing a quote would break the body. The id is 1 in each message, so a batch made of
// two calls repeats it.
std::string call(const std::string& method, const std::string& params = "{}") {
  return R"({"jsonrpc":"2.0","id":1,"method":")" + method + R"(","params":)" + params + "}";
}
// The body asks for 2025-11-25, yet without a version header the inspection goes by 2025-03-26: on
// the endpoint that allows only 2026-07-28 the refusal names 2025-03-26, not the revision in this
// body.
const std::string initialize =
    call("initialize", R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"c","version":"1"}})");
// A bare member without braces, so it can follow another member after a comma, as in the next
// string, or be wrapped alone in braces, as in the tools/list case. It must stay defined above
// weather2026: strings at namespace scope are initialised in the order they are written, and that
// one reads this one.
const std::string meta2026 =
    R"("_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
const std::string weather2026 = call("tools/call", R"({"name":"get_weather",)" + meta2026 + "}");

// Takes the map by value and adds to the copy. emplace leaves an existing key alone, so a case
// that passes its own mcp-protocol-version keeps it.
std::map<std::string, std::string> headers2026(std::map<std::string, std::string> extra) {
  extra.emplace("mcp-protocol-version", "2026-07-28");
  return extra;
}

// The transport rules in their order, with statuses 400, 403 and 405.
TEST(MCPTransportTest, AppliesTheTransportRulesInOrder) {
  // 2025-03-26 is the revision assumed when the header is missing, so requests without headers
  // pass on this endpoint and get 403 on only1125.
  const Endpoint legacy = mcpEndpoint({"2025-03-26"});
  const Endpoint only1125 = mcpEndpoint({"2025-11-25"});
  const Endpoint only0618 = mcpEndpoint({"2025-06-18"});
  const Endpoint only2026 = mcpEndpoint({"2026-07-28"});
  // Ten bytes is the last size let through: 11 spaces are refused for their length, while 10
  // spaces get as far as the parser and fail as invalid JSON.
  const Endpoint tiny = mcpEndpoint({"2025-03-26"}, 10);
  // Allows no real revision. A supported one named in the header then gives 403, and an initialize
  // still passes because the handshake comes before that check.
  const Endpoint none = mcpEndpoint({"bogus"});
  // Mixed case, second place in the list and a q parameter must not hide the media type. The name
  // has to match whole, though: "text/event-streams" opens no stream, so that GET falls through to
  // body parsing and fails as invalid JSON.
  const std::string stream = "application/json, Text/Event-Stream;q=0.9";
  const std::string ping = call("ping");
  struct Case {
    L7Request request;
    // A reference, so the endpoints above must outlive the table; they are locals of the same
    // test.
    const Endpoint& endpoint;
    std::string expected;
  };
  // The order shows in which refusal wins. A header value that is no supported revision gives 400,
  // a supported one the endpoint leaves out gives 403, and a method other than exact "POST" under
  // 2026-07-28 gives 405, lowercase "post" included. Spaces and tabs around the version are
  // trimmed, but CR and LF are not, so "2025-06-18\r\n" counts as unsupported, while " \t" trims
  // to nothing and gets the message about an empty value.
  const Case cases[] = {
      {request("POST", std::string(11, ' ')), tiny, "400 MCP request body exceeds the 10-byte inspection limit"},
      {request("POST", std::string(10, ' ')), tiny, "400 MCP request rejected: invalid JSON"},
      {request("POST", std::nullopt, {}, false), legacy, "400 MCP request body exceeds the 65536-byte inspection limit"},
      {request("GET", std::nullopt, {{"accept", stream}}), legacy, "ok +stream"},
      {request("GET", "", {{"accept", " ;, text/event-stream "}}), legacy, "ok +stream"},
      {request("GET", std::nullopt, {{"accept", stream}}), only1125, "403 MCP protocol version 2025-03-26 is not allowed by endpoint policy"},
      {request("GET", std::nullopt, {{"accept", "text/event-streams"}}), legacy, "400 MCP request rejected: invalid JSON"},
      {request("GET", std::nullopt), legacy, "400 MCP request rejected: invalid JSON"},
      {request("POST", ping), legacy, "ok ping"},
      {request("POST", ping, {{"mcp-protocol-version", " 2025-06-18\t"}}), only0618, "ok ping"},
      {request("POST", ping, {{"mcp-protocol-version", "2025-06-18,2025-11-25"}}), only0618,
       "400 MCP-Protocol-Version names an unsupported protocol version"},
      {request("POST", ping, {{"mcp-protocol-version", "2025-06-18\r\n"}}), only0618,
       "400 MCP-Protocol-Version names an unsupported protocol version"},
      {request("POST", ping, {{"mcp-protocol-version", " \t"}}), only0618,
       "400 MCP-Protocol-Version must contain one non-empty end-to-end header value"},
      {request("POST", ping, {{"mcp-protocol-version", "2025-06-18"}}), none,
       "403 MCP protocol version 2025-06-18 is not allowed by endpoint policy"},
      // The handshake passes before the revision is checked, unless it is 2026-07-28's.
      {request("POST", initialize, {{"mcp-protocol-version", "2025-11-25"}}), only0618, "ok initialize"},
      {request("POST", initialize), none, "ok initialize"},
      {request("POST", initialize), only2026, "403 MCP protocol version 2025-03-26 is not allowed by endpoint policy"},
      {request("POST", initialize, {{"mcp-protocol-version", "2026-07-28"}}), only2026,
       "400 MCP request rejected: MCP 2026-07-28 requests require params._meta"},
      {request("GET", weather2026, headers2026({})), only2026, "405 MCP protocol version 2026-07-28 requires HTTP POST"},
      {request("post", weather2026, headers2026({})), only2026, "405 MCP protocol version 2026-07-28 requires HTTP POST"},
      {request("POST", R"({"jsonrpc":"2.0","id":1,"result":{}})"), legacy, "ok +response"},
      {request("POST", "[" + ping + "]", {{"mcp-protocol-version", "2025-11-25"}}), only1125,
       "400 MCP request rejected: MCP 2025-11-25 does not permit top-level JSON-RPC batches"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(describeTransport(mcpTransportInspect(c.request, c.endpoint)), c.expected)
        << c.request.method << " " << c.request.body.value_or("<none>");
  }
}

// Under 2026-07-28 the method and name headers repeat the body; the name
// may come Base64-encoded, strictly.
TEST(MCPTransportTest, Requires2026HeadersToAgree) {
  const Endpoint endpoint = mcpEndpoint({"2026-07-28"});
  // One reason covers every kind of disagreement, so a failing case does not tell which header was
  // at fault; the differences between neighbouring rows do.
  const std::string mismatch = "400 MCP request headers must match the inspected request metadata";
  const std::string encoded = "=?base64?" + base64Encode("get_weather") + "?=";
  // Precomposed letters, C3 A9 for each é. A hex escape swallows all hex digits after it, which
  // works here because "t" and "o" are none; a name with a letter from a to f in that place would
  // need the literal split.
  const std::string unicodeName = "m\xc3\xa9t\xc3\xa9o";  // "météo"
  const std::string unicodeTool = call("tools/call", R"({"name":")" + unicodeName + R"(",)" + meta2026 + "}");
  struct Case {
    std::string body;
    std::map<std::string, std::string> headers;
    std::string expected;
  };
  // The name header is needed for tools/call but not for tools/list, and the notification at the
  // end passes with neither header. Encoded names are decoded strictly: get_weather has 11 bytes,
  // so its padded Base64 takes 16 characters, and the 15-character form without "=" is refused, as
  // is one with a space inside. Decoded bytes must be valid UTF-8, which FF is not. The name with
  // raw UTF-8 in the header is refused even though its bytes equal those in the body.
  const Case cases[] = {
      {weather2026, headers2026({{"mcp-method", "tools/call"}, {"mcp-name", "get_weather"}}), "ok tools/call(get_weather)"},
      {weather2026, headers2026({{"mcp-method", " tools/call\t"}, {"mcp-name", encoded}}), "ok tools/call(get_weather)"},
      {weather2026, headers2026({{"mcp-method", "tools/call"}}), mismatch},
      {weather2026, headers2026({{"mcp-method", "tools/call"}, {"mcp-name", "get_time"}}), mismatch},
      {weather2026, headers2026({{"mcp-method", "tools/call\x01"}, {"mcp-name", "get_weather"}}), mismatch},
      {weather2026, headers2026({{"mcp-name", "get_weather"}}), mismatch},
      {weather2026, headers2026({{"mcp-method", "tools/list"}, {"mcp-name", "get_weather"}}), mismatch},
      {weather2026, headers2026({{"mcp-method", "tools/call"}, {"mcp-name", "=?base64?Z2V0X3dlYXRoZXI?="}}), mismatch},
      {weather2026, headers2026({{"mcp-method", "tools/call"}, {"mcp-name", "=?base64?Z2V0X3dl YXRoZXI=?="}}), mismatch},
      {weather2026, headers2026({{"mcp-method", "tools/call"}, {"mcp-name", "=?base64?!!!!?="}}), mismatch},
      {unicodeTool, headers2026({{"mcp-method", "tools/call"}, {"mcp-name", "=?base64?" + base64Encode(unicodeName) + "?="}}),
       "ok tools/call(" + unicodeName + ")"},
      // The same name in decomposed form is canonically equivalent.
      {unicodeTool, headers2026({{"mcp-method", "tools/call"}, {"mcp-name", "=?base64?" + base64Encode("me\xcc\x81te\xcc\x81o") + "?="}}),
       "ok tools/call(" + unicodeName + ")"},
      {unicodeTool, headers2026({{"mcp-method", "tools/call"}, {"mcp-name", unicodeName}}), mismatch},
      {unicodeTool, headers2026({{"mcp-method", "tools/call"}, {"mcp-name", "=?base64?" + base64Encode("\xff") + "?="}}),
       mismatch},
      {call("tools/list", "{" + meta2026 + "}"), headers2026({{"mcp-method", "tools/list"}}), "ok tools/list"},
      {R"({"jsonrpc":"2.0","method":"x/notify"})", headers2026({}), "ok x/notify"},
  };
  // The whole table runs on this copy with strictToolNames off, the ASCII names too, so it shows
  // nothing about how strict names and the headers combine.
  Endpoint lenient = endpoint;
  lenient.mcp.strictToolNames = false;
  for (const Case& c : cases) {
    // The header count in the failure text tells apart rows that share a body; it includes the
    // version header that headers2026 adds, so a row giving both method and name prints 3.
    EXPECT_EQ(describeTransport(mcpTransportInspect(request("POST", c.body, c.headers), lenient)), c.expected)
        << c.body << " " << c.headers.size();
  }
}

// Makes a unit that carries a call. The two trailing flags are the response flag and then the
// stream flag, the order the units without a call below also rely on.
MCPUnit unit(std::string method, std::optional<std::string> tool = std::nullopt, bool extension = false) {
  return MCPUnit{MCPCall{std::move(method), std::move(tool),
                         extension ? MCPCall::Classification::extension : MCPCall::Classification::available},
                 false, false};
}
// For tools, std::nullopt means the rule has no tool list, while an empty list is a list that
// matches no tool. The second must be spelled as an empty vector, since a plain {} would turn into
// std::nullopt.
RPCMatcher rule(std::optional<std::string> method, std::optional<std::vector<std::string>> tools = std::nullopt) {
  return RPCMatcher{std::move(method), std::move(tools)};
}

// Allow rules: method patterns, tool lists, the exact-name condition for
// extension methods and allow-all-known.
TEST(MCPTransportTest, MatchesAllowRules) {
  const MCPUnit getWeather = unit("tools/call", "get_weather");
  const MCPUnit setX = unit("tools/call", "set_x");
  // A tools/call whose tool name is absent: a tool pattern cannot match it, but allow-all-known
  // lets it through.
  const MCPUnit noTool = unit("tools/call");
  const MCPUnit list = unit("tools/list");
  const MCPUnit custom = unit("x/custom", std::nullopt, true);
  const MCPUnit stream{std::nullopt, false, true};
  const MCPUnit response{std::nullopt, true, false};
  // Neither call, response nor stream. Even the "*" rule does not allow it, so an exchange with
  // nothing recognised in it is refused.
  const MCPUnit bare{std::nullopt, false, false};
  struct Case {
    std::vector<RPCMatcher> rules;
    bool allowAllKnown;
    // Points at the units above, which live until the test ends.
    std::vector<std::pair<const MCPUnit*, bool>> expected;  // under POST
  };
  const Case cases[] = {
      {{rule(std::nullopt, {{"get_*"}})}, false, {{&getWeather, true}, {&setX, false}, {&noTool, false}, {&list, false}}},
      {{rule("*")}, false, {{&getWeather, true}, {&list, true}, {&custom, false}, {&response, true}, {&bare, false}}},
      {{rule("x/custom")}, false, {{&custom, true}, {&list, false}}},
      {{rule("x/*")}, false, {{&custom, false}}},
      {{rule("tools.*")}, false, {{&list, false}}},
      {{rule("tools/*")}, false, {{&list, true}, {&getWeather, true}}},
      {{rule("tools/call", std::vector<std::string>{})}, false, {{&getWeather, false}}},
      {{}, true, {{&list, true}, {&getWeather, true}, {&noTool, true}, {&custom, false}}},
      {{rule(std::nullopt, {{"get_*"}})}, true, {{&list, true}, {&getWeather, true}, {&setX, false}}},
      {{}, false, {{&list, false}, {&response, true}}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Built afresh for each case, so no rules or flags carry over from the one before.
    Endpoint endpoint = mcpEndpoint({"2025-11-25"});
    endpoint.rpcRules = cases[i].rules;
    endpoint.mcp.allowAllKnown = cases[i].allowAllKnown;
    for (const auto& [u, allowed] : cases[i].expected) {
      // The text tests u->call first, because the response and bare units have none and reading
      // through an empty optional would be undefined.
      EXPECT_EQ(mcpAllows(*u, "POST", endpoint), allowed)
          << "case " << i << " " << (u->call ? u->call->method + " " + u->call->tool.value_or("") : "no call");
    }
    // These checks run again under each rule set, since the HTTP method binds whatever the rules
    // say: a stream belongs to GET, calls and responses to POST. Even "*" and allow-all-known do
    // not let tools/list through under GET or PUT.
    EXPECT_FALSE(mcpAllows(list, "GET", endpoint));
    EXPECT_FALSE(mcpAllows(list, "PUT", endpoint));
    EXPECT_TRUE(mcpAllows(stream, "GET", endpoint));
    EXPECT_FALSE(mcpAllows(response, "GET", endpoint));
    EXPECT_FALSE(mcpAllows(stream, "POST", endpoint));
  }
}

// Deny rules need a method pattern; tool patterns need a tool; extension
// methods are denied like known ones.
TEST(MCPTransportTest, MatchesDenyRules) {
  Endpoint endpoint = mcpEndpoint({"2025-11-25"});
  // The middle rule would match any tool name, but it has no method and so denies nothing; the
  // read_all check below would fail if it did. The last rule shows the contrast with allowing: a
  // wildcard is enough to deny an extension method, though not to allow one.
  endpoint.rpcDenyRules = {rule("tools/call", {{"delete_*"}}), rule(std::nullopt, {{"*"}}), rule("x/*")};
  EXPECT_TRUE(mcpDenies(unit("tools/call", "delete_all"), "POST", endpoint));
  // Deny rules apply to calls sent by POST. Under GET nothing is denied here; the allow test above
  // shows that mcpAllows turns a call away there.
  EXPECT_FALSE(mcpDenies(unit("tools/call", "delete_all"), "GET", endpoint));
  EXPECT_FALSE(mcpDenies(unit("tools/call", "read_all"), "POST", endpoint));
  // Without a tool name delete_* has nothing to match, so the rule does not apply, although its
  // method does.
  EXPECT_FALSE(mcpDenies(unit("tools/call"), "POST", endpoint));
  EXPECT_TRUE(mcpDenies(unit("x/custom", std::nullopt, true), "POST", endpoint));
  // Responses and streams have no method for a pattern to match, so deny rules pass them by.
  EXPECT_FALSE(mcpDenies(MCPUnit{std::nullopt, true, false}, "POST", endpoint));
  EXPECT_FALSE(mcpDenies(MCPUnit{std::nullopt, false, true}, "POST", endpoint));
}

// Units: a batch splits into the response unit first and one per call.
TEST(MCPTransportTest, SplitsAnExchangeIntoUnits) {
  // The revision matters: the transport table shows a batch refused under 2025-11-25. With no
  // version header the request is taken as 2025-03-26, which this endpoint allows.
  const Endpoint endpoint = mcpEndpoint({"2025-03-26"});
  const std::string batch = "[" + call("tools/list") + "," + call("ping") + "]";
  auto info = mcpTransportInspect(request("POST", batch), endpoint);
  ASSERT_TRUE(info);
  auto units = mcpUnits(info.value());
  // ASSERT rather than EXPECT, because the next line indexes the vector and a short one must stop
  // the test first. Two calls and no response make two units, with no empty response unit in
  // front.
  ASSERT_EQ(units.size(), 2u);
  EXPECT_EQ(units[1].call->method, "ping");

  // Filled in by hand, so this part depends on mcpUnits alone and not on the parser.
  MCPInfo mixed;
  mixed.isBatch = true;
  mixed.hasResponse = true;
  mixed.calls = {unit("tools/list").call.value(), unit("ping").call.value()};
  units = mcpUnits(mixed);
  // One response unit plus two calls. The response comes first and moves each call up by one, so
  // ping is now at index 2.
  ASSERT_EQ(units.size(), 3u);
  EXPECT_EQ(units[0], (MCPUnit{std::nullopt, true, false}));
  EXPECT_EQ(units[2].call->method, "ping");

  // A batch of responses alone gives just the response unit, with no empty call unit after it.
  MCPInfo responses;
  responses.isBatch = true;
  responses.hasResponse = true;
  EXPECT_EQ(mcpUnits(responses), (std::vector<MCPUnit>{{std::nullopt, true, false}}));
  // Not a batch and without calls: the single unit has no call and carries over the stream flag,
  // the form mcpAllows accepts under GET.
  MCPInfo streamInfo;
  streamInfo.receiveStream = true;
  EXPECT_EQ(mcpUnits(streamInfo), (std::vector<MCPUnit>{{std::nullopt, false, true}}));
}

}  // namespace transport_cases
}  // namespace halcyte
