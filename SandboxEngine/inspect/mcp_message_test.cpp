/*
 * Feeds JSON-RPC bodies to `inspectMCP` and compares the outcome, flattened to one line of text by
 * `describeMessage`, with an expected line. `call`, `note` and `with2026Meta` assemble the bodies
 * by plain string concatenation without parsing, so a row can carry params or ids that are
 * deliberately wrong. Most tests hand a table of rows to `expectCases`; the id and nesting tests
 * call the inspection directly. The last test reads corpus files from disk instead and passes
 * their bytes to the fuzzer's check. The tests share only constants, so they can run in any order.
 */
#include "SandboxEngine/inspect/mcp_message.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "SandboxEngine/inspect/mcp_fuzz_check_test_support.h"

namespace halcyte {
namespace {

using namespace vizarovav;

// Short names keep the table rows readable. A row that uses `std::nullopt` in their place inspects
// the body with no revision selected yet.
constexpr auto r0326 = MCPRevision::r20250326;
constexpr auto r0618 = MCPRevision::r20250618;
constexpr auto r1125 = MCPRevision::r20251125;
constexpr auto r0728 = MCPRevision::r20260728;

// One line per result: "! <error>" or the calls ("*" marks an extension,
// the tool in parentheses), then the flags.
std::string describeMessage(const MCPInfo& info) {
  std::string out;
  // An error replaces the calls and the other flags in the text, so a refused message cannot match
  // a row that expects calls. The batch flag is still added after it, which is how the rows prove
  // that `isBatch` is set on refusals too.
  if (info.error) {
    out = "! " + *info.error;
  } else {
    for (const MCPCall& call : info.calls) {
      if (!out.empty()) out += " ";
      out += call.method + (call.tool ? "(" + *call.tool + ")" : "") +
             (call.classification == MCPCall::Classification::extension ? "*" : "");
    }
    // The flags carry their own leading space even when no call precedes them, so a lone response
    // is described as " +response" with the space in front. Expected texts must include it.
    if (info.hasResponse) out += " +response";
    // A "-" would show metadata that is flagged but has no method, a state that would otherwise
    // look like a blank.
    if (info.hasHTTPMetadata) out += " +http " + info.httpMethod.value_or("-");
    // The name is printed independently of the metadata flag: `tools/call` under 2025-11-25 gives
    // "name=search" without "+http", while under 2026-07-28 both appear.
    if (info.httpName) out += " name=" + *info.httpName;
  }
  if (info.isBatch) out += " [batch]";
  return out;
}

// One row of a table. `strict` stands last and defaults to true so that rows can leave it out;
// only a row that wants the tool-name rule turned off spells it.
struct Case {
  std::string body;
  std::optional<MCPRevision> revision;
  std::string expected;
  bool strict = true;
};

// Uses EXPECT, not ASSERT, so one wrong row does not hide the rows after it. The body and the
// revision are printed on failure because the table gives rows no name of their own.
void expectCases(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(describeMessage(inspectMCP(c.body, c.revision, c.strict)), c.expected)
        << c.body << " under " << (c.revision ? c.revision->rawValue() : "none");
  }
}

// Pastes `params` and `id` in as raw JSON, so a string id must bring its own quotes, as in
// "\"x\"". An empty argument leaves the whole member out instead of writing an empty value. For
// example, `call("ping")` gives {"jsonrpc":"2.0","id":1,"method":"ping"}.
std::string call(const std::string& method, const std::string& params = "", const std::string& id = "1") {
  std::string text = R"({"jsonrpc":"2.0",)";
  if (!id.empty()) text += R"("id":)" + id + ",";
  text += R"("method":")" + method + "\"";
  if (!params.empty()) text += R"(,"params":)" + params;
  return text + "}";
}
// The empty id drops the `id` member, and that absence is what turns a call into a notification.
std::string note(const std::string& method, const std::string& params = "") { return call(method, params, ""); }
const std::string result = R"({"jsonrpc":"2.0","id":1,"result":{}})";
// The version named here need not equal the selected revision: the handshake rows accept these
// params both with no revision and with 2025-03-26.
const std::string initializeParams =
    R"({"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}})";
// Holds exactly the two keys that 2026-07-28 requests are refused for lacking; the revision rows
// below leave them out one after the other.
const std::string meta2026 =
    R"({"io.modelcontextprotocol/protocolVersion":"2026-07-28","io.modelcontextprotocol/clientCapabilities":{}})";
// Takes members without a trailing comma and adds the comma only when there are some, because
// {,"_meta":...} would not be JSON and would fail for the wrong reason.
std::string with2026Meta(const std::string& members = "") {
  return "{" + members + (members.empty() ? "" : ",") + R"("_meta":)" + meta2026 + "}";
}

// Parsing and the JSON-RPC envelope, each text at the first rule it breaks.
TEST(MCPMessageTest, AppliesTheEnvelopeRules) {
  // The invalid JSON rows include bytes that are not UTF-8, a lone surrogate escape and repeated
  // names at several depths. A name may recur in sibling objects, as [{"a":1},{"a":1}] shows.
  // Error responses are looser than success responses: they may have a null id, and their code may
  // be `true` or 1.5, but not the string "1".
  expectCases({
      {"", r1125, "! invalid JSON"},
      {"{", r1125, "! invalid JSON"},
      {"\xff", r1125, "! invalid JSON"},
      {"{\"jsonrpc\":\"2.0\",\"method\":\"\xc3\x28\"}", r1125, "! invalid JSON"},
      {R"({"jsonrpc":"2.0","method":"\ud800"})", r1125, "! invalid JSON"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":"ping"})", r1125, "! invalid JSON"},
      {call("tools/call", R"({"name":"search","arguments":[{"a":1},{"b":{"c":1,"c":2}}]})"), r1125, "! invalid JSON"},
      {call("tools/call", R"({"name":"search","name":"wipe"})"), r1125, "! invalid JSON"},
      {call("tools/call", R"({"name":"search","arguments":[{"a":1},{"a":1}],"x":{"a":{}}})"), r1125,
       "tools/call(search) name=search"},
      {"[]", r1125, "! JSON-RPC batch must contain at least one message [batch]"},
      {"7", r1125, "! JSON-RPC payload must be an object or array"},
      {"[7]", r1125, "! JSON-RPC batch member must be an object [batch]"},
      {R"({"method":"ping"})", r1125, "! JSON-RPC envelope is missing `jsonrpc`"},
      {R"({"jsonrpc":2,"method":"ping"})", r1125, "! JSON-RPC `jsonrpc` field must be a string"},
      {R"({"jsonrpc":"2.1","method":"ping"})", r1125, "! JSON-RPC version must be `2.0`"},
      {R"({"jsonrpc":"2.0","method":"m","error":{}})", r1125,
       "! JSON-RPC envelope cannot contain both `method` and `result`/`error`"},
      {R"({"jsonrpc":"2.0","result":1,"error":{}})", r1125, "! JSON-RPC response cannot contain both `result` and `error`"},
      {R"({"jsonrpc":"2.0","id":1.5,"error":{"code":1,"message":"m"}})", r1125, "! JSON-RPC error response `id` is invalid"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"m"}})", r1125, " +response"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":true,"message":"m"}})", r1125, " +response"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1.5,"message":"m"}})", r1125, " +response"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"1","message":"m"}})", r1125, "! invalid JSON-RPC error response"},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":1}})", r1125, "! invalid JSON-RPC error response"},
      {R"({"jsonrpc":"2.0","id":1,"error":[1]})", r1125, "! invalid JSON-RPC error response"},
      {R"({"jsonrpc":"2.0","id":null,"result":{}})", r1125,
       "! JSON-RPC success response `id` must be a string or signed integer"},
      {R"({"jsonrpc":"2.0","result":{}})", r1125, "! JSON-RPC success response `id` must be a string or signed integer"},
      {R"({"jsonrpc":"2.0","id":1})", r1125, "! JSON-RPC object must contain `method`, `result`, or `error`"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","result":1})", r1125,
       "! JSON-RPC envelope cannot contain both `method` and `result`/`error`"},
      {R"({"jsonrpc":"2.0","id":1,"method":7})", r1125, "! JSON-RPC `method` field must be a string"},
      {R"({"jsonrpc":"2.0","id":1,"method":""})", r1125, "! JSON-RPC `method` field must not be empty"},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":"p"})", r1125,
       "! JSON-RPC `params` field must be an object or array when present"},
      {"[" + call("ping") + "," + result + "]", r0326, "! JSON-RPC batch cannot mix calls with responses [batch]"},
      {result, r1125, " +response"},
  });
}

// The id rule decides by value: integral numbers below 9.3e18, 1.0 included.
TEST(MCPMessageTest, JudgesIdsByValue) {
  const std::string refused = "! JSON-RPC request `id` must be a string or signed integer";
  // The accepted values reach past the signed 64-bit maximum of 9223372036854775807. The last one,
  // 9299999999999999999, must be compared as an integer: converted to a double it rounds to
  // exactly 9.3e18 and would be refused.
  for (const char* id : {"1", "1.0", "-5", "0", "-0.0", "\"x\"", "9223372036854775807", "9200000000000000000", "1e18",
                         "-9223372036854775808", "9299999999999999999"}) {
    EXPECT_EQ(describeMessage(inspectMCP(call("ping", "", id), r1125, true)), "ping") << id;
  }
  // The bound itself is excluded, whether it is written 9.3e18 or 9300000000000000000, and on the
  // negative side as well. `true` and `null` are here because neither counts as a number.
  for (const char* id : {"1.5", "true", "null", "[1]", "{}", "10000000000000000000", "9.3e18", "-9.3e18",
                         "18446744073709551615", "9300000000000000000"}) {
    EXPECT_EQ(describeMessage(inspectMCP(call("ping", "", id), r1125, true)), refused) << id;
  }
}

// The handshake is judged before a revision is chosen, with the params of
// the newest revision that has it.
TEST(MCPMessageTest, JudgesTheInitializeHandshake) {
  // A complete handshake that also declares 2026-07-28 in `_meta`. The declaration takes it off
  // the path judged without a revision, so with none selected it is refused where plain
  // `initializeParams` pass.
  const std::string declares2026 =
      R"({"protocolVersion":"x","capabilities":{},"clientInfo":{"name":"c","version":"1"},"_meta":)" + meta2026 + "}";
  // A batch of one `initialize` is refused even under 2025-03-26, which allows batches otherwise.
  // Under 2026-07-28 the missing `_meta` is reported before the method's unavailability, so only
  // the body that carries `_meta` reaches the second message.
  expectCases({
      {call("initialize", initializeParams), std::nullopt, "initialize"},
      {call("initialize", initializeParams), r0326, "initialize"},
      {"[" + call("initialize", initializeParams) + "]", r0326, "! MCP `initialize` must be exactly one non-batched request [batch]"},
      {note("initialize", initializeParams), std::nullopt, "! MCP `initialize` must be a request with an id"},
      {call("initialize"), std::nullopt, "! MCP `initialize` params are required"},
      {call("initialize", "[]"), std::nullopt, "! invalid MCP `initialize` params"},
      {call("initialize", R"({"protocolVersion":"x"})"), std::nullopt,
       "! invalid MCP `initialize` params: missing field `capabilities` in InitializeParams"},
      {call("initialize", declares2026), std::nullopt, "! MCP effective protocol revision has not been selected"},
      {call("initialize", declares2026), r0728, "! MCP 2026-07-28 does not make `initialize` available"},
      {call("initialize", initializeParams), r0728, "! MCP 2026-07-28 requests require params._meta"},
      {call("ping"), std::nullopt, "! MCP effective protocol revision has not been selected"},
  });
}

// Declared versions, the 2026-07-28 body rules and the batch rules.
TEST(MCPMessageTest, AppliesRevisionBodyAndBatchRules) {
  const std::string callTool = with2026Meta(R"("name":"get_weather")");
  std::string batchOf64 = "[", batchOf65;
  // Ids run from 0 to 63, with a comma before each member but the first.
  for (int i = 0; i < 64; ++i) batchOf64 += (i ? "," : "") + call("ping", "", std::to_string(i));
  // This must come before the closing bracket is added to `batchOf64`: it extends the still open
  // text with a 65th ping, id 64, and closes its own copy.
  batchOf65 = batchOf64 + "," + call("ping", "", "64") + "]";
  batchOf64 += "]";
  // Starts with one word and appends 63 more, which gives the 64 calls expected from the largest
  // accepted batch.
  std::string pings = "ping";
  for (int i = 1; i < 64; ++i) pings += " ping";
  // The `_meta` rows remove one requirement at a time: no `_meta`, not an object, no version, no
  // capabilities, then a version that differs from the selected one. Array params count as having
  // no `_meta`. The HTTP name comes from `uri` for `resources/read` and from `name` for
  // `prompts/get`, and an extension notification gets no HTTP metadata. Two responses in one batch
  // still set a single response flag.
  expectCases({
      {call("tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}})"), r1125,
       "! MCP request metadata protocol version must match the selected revision"},
      {call("tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25"}})"), r1125, "tools/list"},
      {call("tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":7}})"), r1125,
       "! MCP request metadata protocol version must match the selected revision"},
      {"[" + call("tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-06-18"}})") + "]", r0326,
       "! MCP request metadata protocol version must match the selected revision [batch]"},
      {call("tools/call", callTool), r0728, "tools/call(get_weather) +http tools/call name=get_weather"},
      {call("resources/read", with2026Meta(R"("uri":"file:///a")")), r0728, "resources/read +http resources/read name=file:///a"},
      {call("prompts/get", with2026Meta(R"("name":"p")")), r0728, "prompts/get +http prompts/get name=p"},
      {call("tools/list"), r0728, "! MCP 2026-07-28 requests require params._meta"},
      {call("tools/list", "{}"), r0728, "! MCP 2026-07-28 requests require params._meta"},
      {call("tools/list", R"({"_meta":[]})"), r0728, "! `_meta` must be an object"},
      {call("tools/list", R"({"_meta":{}})"), r0728, "! missing `_meta` key io.modelcontextprotocol/protocolVersion"},
      {call("tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2026-07-28"}})"), r0728,
       "! missing `_meta` key io.modelcontextprotocol/clientCapabilities"},
      {call("tools/list", R"({"_meta":{"io.modelcontextprotocol/protocolVersion":"2025-11-25",
                                       "io.modelcontextprotocol/clientCapabilities":{}}})"),
       r0728, "! MCP request metadata protocol version must match the selected revision"},
      {call("x/custom", with2026Meta()), r0728, "x/custom* +http x/custom"},
      {call("x/custom", "[1]"), r0728, "! MCP 2026-07-28 requests require params._meta"},
      {note("x/custom"), r0728, "x/custom*"},
      {note("notifications/cancelled", R"({"requestId":1})"), r0728,
       "! MCP 2026-07-28 notifications/cancelled is not available over HTTP"},
      {note("notifications/progress", R"({"progressToken":1,"progress":1})"), r0728,
       "! MCP 2026-07-28 does not permit `notifications/progress` in the client-to-server direction"},
      {result, r0728, "! MCP 2026-07-28 HTTP bodies must contain one request or extension notification"},
      {"[" + call("x/custom", with2026Meta()) + "]", r0728,
       "! MCP 2026-07-28 HTTP bodies must contain one request or extension notification [batch]"},
      {batchOf64, r0326, pings + " [batch]"},
      {batchOf65, r0326, "! MCP batch exceeds 64 messages [batch]"},
      {"[" + call("ping") + "]", r0618, "! MCP 2025-06-18 does not permit top-level JSON-RPC batches [batch]"},
      {"[" + result + "," + result + "]", r0326, " +response [batch]"},
      {"[" + call("ping") + "," + note("x/n") + "]", r0326, "ping x/n* [batch]"},
  });
}

// Per call: availability, kind, direction, params and the tool-name rule.
TEST(MCPMessageTest, AppliesTheMethodRules) {
  // One character above the limit of 128, so the strict rule refuses it and the row with `strict`
  // false accepts it.
  const std::string longName(129, 'a');
  // Availability is judged before params: `elicitation/create` with empty params under 2025-03-26
  // is called unavailable, not malformed. Method names are case-sensitive, so "Tools/Call" is an
  // extension whose params need only be an object or array. In the last row, the bad second member
  // refuses the whole batch, and the valid `tools/list` before it is not reported.
  expectCases({
      {call("tools/call", R"({"name":"search"})"), r1125, "tools/call(search) name=search"},
      {call("ping", with2026Meta()), r0728, "! MCP 2026-07-28 does not make `ping` available"},
      {call("server/discover", "{}"), r0326, "! MCP 2025-03-26 does not make `server/discover` available"},
      {call("elicitation/create", "{}"), r0326, "! MCP 2025-03-26 does not make `elicitation/create` available"},
      {call("tasks/update"), r1125, "! MCP 2025-11-25 does not make `tasks/update` available"},
      {note("tools/call", R"({"name":"x"})"), r0618, "! MCP 2025-06-18 defines `tools/call` as a request"},
      {call("notifications/initialized"), r0618, "! MCP 2025-06-18 defines `notifications/initialized` as a notification"},
      {call("sampling/createMessage", R"({"messages":[],"maxTokens":1})"), r0618,
       "! MCP 2025-06-18 does not permit `sampling/createMessage` in the client-to-server direction"},
      {call("prompts/list"), r1125, "prompts/list"},
      {call("tools/call"), r1125, "! invalid `tools/call` params for MCP 2025-11-25: required `params` field is missing"},
      {call("tools/call", "[]"), r1125, "! invalid `tools/call` params: MCP method params must be a JSON object"},
      {call("tools/call", R"({"name":5})"), r1125,
       "! invalid `tools/call` params for MCP 2025-11-25: name: invalid type: integer, expected a string"},
      {call("tools/call", R"({"name":")" + longName + "\"}"), r1125, "! invalid MCP tool name"},
      {call("tools/call", R"({"name":")" + longName + "\"}"), r1125, "tools/call(" + longName + ") name=" + longName, false},
      {call("tools/call", R"({"name":"a b"})"), r1125, "! invalid MCP tool name"},
      {call("tools/call", R"({"name":"a/b"})"), r1125, "! invalid MCP tool name"},
      {call("tools/call", R"({"name":""})"), r1125, "! invalid MCP tool name"},
      {call("tools/call", R"({"name":"caf\u00e9"})"), r1125, "! invalid MCP tool name"},
      {call("tools/call", R"({"name":"A.z_0-9"})"), r1125, "tools/call(A.z_0-9) name=A.z_0-9"},
      {call("Tools/Call", "7"), r1125, "! JSON-RPC `params` field must be an object or array when present"},
      {call("Tools/Call", "[7]"), r1125, "Tools/Call*"},
      {note("notifications/cancelled", R"({"requestId":"r"})"), r0618, "notifications/cancelled"},
      {note("notifications/cancelled"), r0618,
       "! invalid `notifications/cancelled` params for MCP 2025-06-18: required `params` field is missing"},
      {call("logging/setLevel", R"({"level":"loud"})"), r0326,
       "! invalid `logging/setLevel` params for MCP 2025-03-26: level: unknown variant `loud` of LogLevel"},
      {"[" + call("tools/list") + "," + call("tools/call", R"({"name":"a b"})", "2") + "]", r0326,
       "! invalid MCP tool name [batch]"},
  });
}

// Bodies no inspection may choke on: deep nesting is refused as invalid JSON
// at the reader's bound, and a body just within it is judged normally.
TEST(MCPMessageTest, BoundsNesting) {
  // `depth` counts only the arrays. The message object and the params object around them add two
  // levels, so `mcpMaxNesting - 2`, or 126 arrays, reaches the bound of 128 exactly, and one more
  // array makes 129.
  auto nested = [](int depth) {
    return call("x/deep", R"({"a":)" + std::string(depth, '[') + std::string(depth, ']') + "}");
  };
  EXPECT_EQ(describeMessage(inspectMCP(nested(mcpMaxNesting - 2), r1125, true)), "x/deep*");
  EXPECT_EQ(describeMessage(inspectMCP(nested(mcpMaxNesting - 1), r1125, true)), "! invalid JSON");
  // The point is that this returns an ordinary refusal: a reader that recursed once per bracket
  // without a bound could exhaust the stack here.
  EXPECT_EQ(describeMessage(inspectMCP(std::string(100000, '['), r1125, true)), "! invalid JSON");
  // Puts the depth inside the params of a method that has a schema. The expected text is the
  // reader's, which shows that the body is refused before any method rule or params check.
  const std::string deepContent = R"({"messages":[{"role":"user","content":)" + std::string(200, '[') + "]}]}";
  EXPECT_EQ(describeMessage(inspectMCP(call("sampling/createMessage", deepContent), r1125, true)), "! invalid JSON");
}

// The fuzzer's seeds keep its invariants on every build.
TEST(MCPMessageTest, FuzzSeedsKeepTheirInvariants) {
  // `getenv` gives null when the variable is unset; the test then looks below the working
  // directory, so it has to be started from the source root.
  const char* source = std::getenv("HALCYTE_SOURCE_DIR");
  const auto dir = std::filesystem::path(source ? source : ".") / "testing" / "corpus" / "mcp_inspect";
  // Must be an ASSERT: the iterator below would throw on a missing directory, while this ends the
  // test with the path in the message.
  ASSERT_TRUE(std::filesystem::is_directory(dir)) << dir;
  int inputs = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    // Binary mode keeps the seeds byte for byte where text mode would translate line endings.
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream bytes;
    // An empty file inserts nothing and sets the fail bit of `bytes`, but `str()` still returns
    // the empty string, so an empty seed is checked like the others.
    bytes << in.rdbuf();
    fuzz::mcpInspection(bytes.str());
    ++inputs;
  }
  // Without this count an empty corpus directory would pass with nothing checked.
  EXPECT_GT(inputs, 0);
}

}  // namespace
}  // namespace halcyte
