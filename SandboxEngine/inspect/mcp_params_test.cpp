/*
 * Runs the MCP params checks on JSON literals and compares the complete failure text, so wording
 * and path prefixes such as `capabilities: roots: listChanged:` are pinned along with the verdict.
 * Most tests pass a table of rows to one shared helper, which parses the params, runs the named
 * validator under a protocol revision and takes an empty expected text to mean acceptance. The key
 * table in the `_meta` test and the last two tests go beneath the validators to the decoder and
 * the JSON value type, where context and number kind can be chosen directly. Rows share no mutable
 * state, so their order does not matter.
 */
#include "SandboxEngine/inspect/mcp_params.h"

#include <gtest/gtest.h>

#include "SandboxEngine/inspect/mcp_types.h"
#include "SandboxEngine/inspect/serde_schema.h"

namespace halcyte {
namespace {

using namespace vizarovav;
using nlohmann::json;

// One row of a table. `validator` is a name of the params checks such as "CallTool", not the
// method name "tools/call" that a message carries.
struct ParamsCase {
  const char* validator;
  std::string params;  // JSON text of the params object
  std::string expected;  // empty: accepted
  // Last and defaulted, so a row may stop after the expected text. The elicitation table is the
  // one that spells the revision out, because its results depend on it.
  const char* revision = "2025-11-25";
};

// Uses EXPECT rather than ASSERT, so a mismatch in one row does not hide the rows after it. A
// malformed params literal makes json::parse throw, which ends the whole test instead of counting
// as a rejection.
void expectParamsCases(const std::vector<ParamsCase>& cases) {
  for (const ParamsCase& c : cases) {
    const auto failure = VizaRovavMCPParams::validate(c.validator, json::parse(c.params), c.revision);
    // No failure becomes "" here and so equals the expected text of an accepted row; the streamed
    // parts identify the row, since the line number is the same for all of them.
    EXPECT_EQ(failure.value_or(""), c.expected) << c.validator << " " << c.params << " under " << c.revision;
  }
}

// A bare member without braces, to be spliced into a larger object; the code that uses it supplies
// the comma and the closing brace.
const std::string clientInfo = R"("clientInfo":{"name":"c","version":"1"})";
// Gives Initialize params that are complete apart from the capabilities, so a failure in such a
// row comes from the capabilities text. The argument is pasted in unquoted and has to be valid
// JSON itself.
std::string initialize(const std::string& capabilities) {
  return R"({"protocolVersion":"2025-11-25","capabilities":)" + capabilities + "," + clientInfo + "}";
}

// Structs as objects and as arrays: missing members, present nulls against
// defaults, undeclared members, and the length texts of the array form.
TEST(MCPParamsTest, ChecksStructsAsObjectsAndArrays) {
  // Implementation has 7 elements in the array form. Two strings and four nulls make 6 and pass,
  // because only the seventh is left out; two strings alone are refused as length 2, and two
  // strings with six nulls as length 8. `["c",1]` is just as short, yet the wrong type at index 1
  // is what gets reported, so elements are checked before a shortfall is. Among object members,
  // null passes for `systemPrompt` but not for `stopSequences`, which may be absent but must be a
  // sequence once it is present.
  expectParamsCases({
      {"CallTool", "{}", "missing field `name` in CallToolParams"},
      {"CallTool", R"({"name":"x","extra":1})", ""},
      {"CallTool", R"({"name":"x","arguments":null})", ""},
      {"Initialize", R"({"protocolVersion":"x"})", "missing field `capabilities` in InitializeParams"},
      {"Initialize", initialize(R"({"roots":{"listChanged":null}})"),
       "capabilities: roots: listChanged: invalid type: null, expected a boolean"},
      {"Initialize", initialize(R"({"roots":{}})"), ""},
      // In the array form only a default lets a trailing member go, an option alone does not.
      {"Initialize", R"({"protocolVersion":"v","capabilities":{},"clientInfo":["c","1.0",null,null,null,null]})", ""},
      {"Initialize", R"({"protocolVersion":"v","capabilities":{},"clientInfo":["c","1.0"]})",
       "clientInfo: invalid length 2, expected Implementation with 7 elements"},
      {"Initialize", R"({"protocolVersion":"v","capabilities":{},"clientInfo":["c"]})",
       "clientInfo: invalid length 1, expected Implementation with 7 elements"},
      {"Initialize", R"({"protocolVersion":"v","capabilities":{},"clientInfo":["c","1",null,null,null,null,null,null]})",
       "clientInfo: invalid length 8, expected fewer elements in array (Implementation)"},
      {"Initialize", R"({"protocolVersion":"v","capabilities":{},"clientInfo":["c",1]})",
       "clientInfo: [1] version: invalid type: integer, expected a string"},
      {"Initialize", R"({"protocolVersion":"v","capabilities":[],"clientInfo":{"name":"c","version":"1"}})", ""},
      {"Initialize", R"({"protocolVersion":"v","capabilities":"all","clientInfo":{"name":"c","version":"1"}})",
       "capabilities: invalid type: string, expected struct ClientCapabilities"},
      {"CreateMessage", R"({"messages":[]})", "missing field `maxTokens` in CreateMessageParams"},
      {"CreateMessage", R"({"messages":[],"maxTokens":1,"stopSequences":null})",
       "stopSequences: invalid type: null, expected a sequence"},
      {"CreateMessage", R"({"messages":[],"maxTokens":1,"systemPrompt":null})", ""},
      {"CreateMessage", R"({"messages":[],"maxTokens":1,"modelPreferences":{"hints":null}})",
       "modelPreferences: hints: invalid type: null, expected a sequence"},
      {"CreateMessage", R"({"messages":[],"maxTokens":1,"tools":[{"name":"t"}]})",
       "tools: [0]: missing field `inputSchema` in SamplingTool"},
      {"GetPrompt", R"({"name":"p","arguments":{"n":1}})", "arguments: n: invalid type: integer, expected a string"},
      {"ListTools", R"({"cursor":5})", "cursor: invalid type: integer, expected a string"},
      {"ListPrompts", "{}", ""},
      {"TaskStatus", R"({"taskId":"t","status":"working","createdAt":"a"})",
       "missing field `lastUpdatedAt` in TaskStatusParams"},
      {"TaskStatus", R"({"taskId":"t","status":"paused","createdAt":"a","lastUpdatedAt":"b"})",
       "status: unknown variant `paused` of TaskStatus"},
      {"SubscriptionsAcknowledged", "{}", "missing field `notifications` in SubscriptionsAcknowledgedParams"},
      {"SubscriptionsAcknowledged", R"({"notifications":{},"_meta":{"io.modelcontextprotocol/subscriptionId":-4}})", ""},
      {"SubscriptionsAcknowledged", R"({"notifications":{},"_meta":{"io.modelcontextprotocol/subscriptionId":true}})",
       "_meta: _meta: io.modelcontextprotocol/subscriptionId: data did not match any variant of untagged enum RequestId"},
  });
}

// Integer widths and their boundaries, written in decimal.
TEST(MCPParamsTest, ChecksIntegerWidths) {
  // Left open after the colon: each row appends a number and whatever closes the object.
  const std::string sampling = R"({"messages":[],"maxTokens":)";
  // 4294967295 is 2^32-1, the largest u32, and one more is refused by value. For `ttl` the limit
  // is 2^64-1; one more is no longer an integer to the parser, so the text changes from invalid
  // value to invalid type. A `requestId` has to fit a signed 64-bit integer: 9223372036854775807
  // passes, while 9223372036854775808 still parses as an unsigned integer but matches no variant.
  // A null `requestId` gives the same text as an absent one, and `progress` takes the integer 3
  // where an f64 is expected.
  expectParamsCases({
      {"CreateMessage", sampling + "4294967295}", ""},
      {"CreateMessage", sampling + "4294967296}", "maxTokens: invalid value: integer `4294967296`, expected u32"},
      {"CreateMessage", sampling + "-1}", "maxTokens: invalid value: integer `-1`, expected u32"},
      {"CreateMessage", sampling + "1.5}", "maxTokens: invalid type: floating point, expected u32"},
      {"CreateMessage", sampling + "true}", "maxTokens: invalid type: boolean, expected u32"},
      {"CreateMessage", sampling + R"(1,"task":{"ttl":18446744073709551615}})", ""},
      {"CreateMessage", sampling + R"(1,"task":{"ttl":-2}})", "task: ttl: invalid value: integer `-2`, expected u64"},
      // Integers past 64 bits are read as floating point.
      {"CreateMessage", sampling + R"(1,"task":{"ttl":18446744073709551616}})",
       "task: ttl: invalid type: floating point, expected u64"},
      {"Cancelled", R"({"requestId":9223372036854775807})", ""},
      {"Cancelled", R"({"requestId":-9223372036854775808})", ""},
      {"Cancelled", R"({"requestId":9223372036854775808})",
       "requestId: data did not match any variant of untagged enum RequestId"},
      {"Cancelled", R"({"requestId":1.5})", "requestId: data did not match any variant of untagged enum RequestId"},
      {"Cancelled", R"({"requestId":null})", "required non-null `requestId` field is missing"},
      {"Cancelled", R"({"reason":"x"})", "required non-null `requestId` field is missing"},
      {"Progress", R"({"progressToken":"t","progress":3})", ""},
      {"Progress", R"({"progressToken":"t","progress":"3"})", "progress: invalid type: string, expected f64"},
  });
}

// Unit variants by form and context, internally tagged unions with string
// and numeric tags, and untagged unions whose inner texts are dropped.
TEST(MCPParamsTest, ChecksEnumerationsAndUnions) {
  // A unit variant is either a bare string or a map with exactly one key and a null payload. In
  // the array form of a tagged union the tag is element 0, so `["ref/prompt","p"]` passes and `[]`
  // reads as a missing `type`. An untagged union drops the reasons of its alternatives: an unknown
  // content type and a `text` of 5 two tool results deep give the same sentence, with the path
  // stopping at `content`. A numeric tag is refused for `ref` but accepted for `content`, which is
  // reached through such a union.
  expectParamsCases({
      {"SetLogLevel", R"({"level":"info"})", ""},
      {"SetLogLevel", R"({"level":{"info":null}})", ""},
      {"SetLogLevel", R"({"level":{"info":{}}})", "level: invalid type: map, expected unit variant payload (null)"},
      {"SetLogLevel", R"({"level":{"info":null,"debug":null}})",
       "level: invalid value: map, expected map with a single key (LogLevel)"},
      {"SetLogLevel", R"({"level":{}})", "level: invalid value: map, expected map with a single key (LogLevel)"},
      {"SetLogLevel", R"({"level":{"loud":null}})", "level: unknown variant `loud` of LogLevel"},
      {"SetLogLevel", R"({"level":3})", "level: invalid type: integer, expected string or map (LogLevel)"},
      {"SetLogLevel", R"({"level":"verbose"})", "level: unknown variant `verbose` of LogLevel"},
      {"Complete", R"({"ref":{"type":"ref/prompt"},"argument":{"name":"a","value":"b"}})",
       "ref: missing field `name` in CompletionReference::ref/prompt"},
      {"Complete", R"({"ref":{"type":"ref/resource","uri":"u"},"argument":{"name":"a","value":"b"}})", ""},
      {"Complete", R"({"ref":{"type":0,"name":"p"},"argument":{"name":"a","value":"b"}})",
       "ref: invalid type: integer, expected variant identifier"},
      {"Complete", R"({"ref":{"name":"p"},"argument":{"name":"a","value":"b"}})",
       "ref: missing field `type` in CompletionReference"},
      {"Complete", R"({"ref":{"type":"ref/tool"},"argument":{"name":"a","value":"b"}})",
       "ref: unknown variant `ref/tool` of CompletionReference"},
      {"Complete", R"({"ref":["ref/prompt","p"],"argument":{"name":"a","value":"b"}})", ""},
      {"Complete", R"({"ref":[],"argument":{"name":"a","value":"b"}})", "ref: missing field `type` in CompletionReference"},
      {"Complete", R"({"ref":"p","argument":{"name":"a","value":"b"}})",
       "ref: invalid type: string, expected internally tagged enum CompletionReference"},
      {"CreateMessage", R"({"messages":[{"role":"user","content":{"type":0,"text":"hi"}}],"maxTokens":1})", ""},
      {"CreateMessage", R"({"messages":[{"role":"user","content":{"type":"video"}}],"maxTokens":1})",
       "messages: [0]: content: data did not match any variant of untagged enum SamplingContentOrArray"},
      {"CreateMessage", R"({"messages":[{"role":"robot","content":{"type":"text","text":"hi"}}],"maxTokens":1})",
       "messages: [0]: role: unknown variant `robot` of ContentRole"},
      {"CreateMessage", R"({"messages":[{"role":"user","content":{"type":"tool_use","id":"1","name":"n"}}],"maxTokens":1})",
       "messages: [0]: content: data did not match any variant of untagged enum SamplingContentOrArray"},
      // A tool result nests content blocks of the same union, checked recursively.
      {"CreateMessage",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","toolUseId":"1","content":[
           {"type":"tool_result","toolUseId":"2","content":[{"type":"text","text":"ok"}]}]}]}],"maxTokens":1})",
       ""},
      {"CreateMessage",
       R"({"messages":[{"role":"user","content":[{"type":"tool_result","toolUseId":"1","content":[
           {"type":"tool_result","toolUseId":"2","content":[{"type":"text","text":5}]}]}]}],"maxTokens":1})",
       "messages: [0]: content: data did not match any variant of untagged enum SamplingContentOrArray"},
      // Inside tagged content an empty object counts as a unit payload.
      {"CreateMessage",
       R"({"messages":[{"role":"user","content":{"type":"text","text":"a","annotations":{"audience":[{"user":{}}]}}}],"maxTokens":1})",
       ""},
      {"GetPrompt", R"({"name":"p","inputResponses":{"r1":{"action":"accept","content":{"a":3,"b":3.5,"c":true,"d":["x","y"]}}}})", ""},
      {"GetPrompt", R"({"name":"p","inputResponses":{"r1":{"action":"accept","content":{"d":["x",1]}}}})",
       "inputResponses: r1: data did not match any variant of untagged enum InputResponse"},
      {"GetPrompt", R"({"name":"p","inputResponses":{"r1":{"roots":[{"uri":"file:///"}]}}})", ""},
  });
}

// `_meta` members: only well-formed keys are tested, requests against
// RequestMeta, everything else only for being an object.
TEST(MCPParamsTest, ChecksMetaAndExtensionKeys) {
  // A key with a space is skipped, so `"bad key":5` passes whatever its value. The log level
  // `loud` is refused for SetLogLevel and accepted for Initialize, so the depth of the `_meta`
  // check depends on the validator. Extension keys need a well-formed prefix and object values,
  // whereas `experimental` takes the unprefixed `"x":1`. An array may stand for a struct, as
  // `"capabilities":[]` does in the struct table, but not for a map, hence the refusal of
  // `"extensions":[]`.
  expectParamsCases({
      {"SetLogLevel", R"({"level":"info","_meta":"x"})", "_meta: _meta must be a JSON object"},
      {"SetLogLevel", R"({"level":"info","_meta":null})", ""},
      {"SetLogLevel", R"({"level":"info","_meta":{"bad key":5}})", ""},
      {"SetLogLevel", R"({"level":"info","_meta":{"progressToken":1.5}})",
       "_meta: _meta: progressToken: data did not match any variant of untagged enum ProgressToken"},
      {"SetLogLevel", R"({"level":"info","_meta":{"progressToken":-7}})", ""},
      {"SetLogLevel", R"({"level":"info","_meta":{"io.modelcontextprotocol/logLevel":"loud"}})",
       "_meta: _meta: io.modelcontextprotocol/logLevel: unknown variant `loud` of LogLevel"},
      {"Initialize", R"({"protocolVersion":"v","capabilities":{},)" + clientInfo +
                         R"(,"_meta":{"io.modelcontextprotocol/logLevel":"loud"}})",
       ""},
      {"Initialize", initialize(R"({"extensions":{"noprefix":{}}})"),
       "capabilities: extensions: extension identifier \"noprefix\" requires a prefix"},
      {"Initialize", initialize(R"({"extensions":{"io.example/ext":1}})"),
       "capabilities: extensions: extension \"io.example/ext\" settings must be a JSON object"},
      {"Initialize", initialize(R"({"extensions":{"1io.example/ext":{}}})"),
       "capabilities: extensions: extension identifier \"1io.example/ext\" is malformed"},
      {"Initialize", initialize(R"({"extensions":{"io.example/ext":{"any":[1]}},"experimental":{"x":1}})"), ""},
      {"Initialize", initialize(R"({"extensions":null})"), ""},
      {"Initialize", initialize(R"({"extensions":[]})"), "capabilities: extensions: invalid type: sequence, expected a map"},
  });
  // Keys are tested directly on the decoder, because a malformed key inside `_meta` is skipped and
  // would leave no failure text to compare.
  struct Key {
    const char* key;
    bool valid;
  };
  // A key is an optional prefix ending in a slash, then a name. Prefix labels are separated by
  // dots, start with a letter and do not end in a hyphen, which rules out `io..x/y`, `1io/x` and
  // `io-/x`. A name starts and ends with a letter or digit and may hold `_`, `.` and `-` in
  // between, so `io/_x` and `io/x.` fail. An empty name is accepted, with a prefix (`a/`) or
  // without one. A second slash, a space or a letter outside ASCII makes the key invalid.
  const Key keys[] = {
      {"progressToken", true}, {"io.modelcontextprotocol/clientInfo", true}, {"a/", true}, {"", true},
      {"a-b.c9/x_y.z-1", true}, {"/x", false}, {"io..x/y", false}, {"1io/x", false}, {"io-/x", false},
      {"io/a b", false}, {"io/a/b", false}, {"_x", false}, {"io/_x", false}, {"io/x.", false}, {"\xc3\xa9/x", false},
  };
  for (const Key& k : keys) EXPECT_EQ(SerdeDecoder::validateMetaKey(k.key), k.valid) << k.key;
}

// Elicitation: field schemas chosen by their type, and the revision that
// knows only the form mode.
TEST(MCPParamsTest, ChecksElicitationByRevision) {
  // Complete params of the url mode. 2025-06-18 reads them as a form and misses `requestedSchema`;
  // 2025-11-25 accepts them.
  const std::string url = R"({"mode":"url","elicitationId":"e","message":"m","url":"https://x"})";
  // The same without `url`, so no alternative of the union fits and the text does not say which
  // member was missing.
  const std::string noUrl = R"({"mode":"url","elicitationId":"e","message":"m"})";
  // Wraps one property schema as the field `age` of an otherwise complete form request, which is
  // why the paths below begin with `requestedSchema: properties: age:`.
  auto form = [](const std::string& property) {
    return R"({"message":"m","requestedSchema":{"type":"object","properties":{"age":)" + property + "}}}";
  };
  // The `type` of a property picks the schema it is held to: a minimum of 1.5 fails for `integer`
  // and passes for `number`. A property that is no object, or whose type is unknown or not a
  // string, is accepted as it stands. The boolean with the default "yes" appears twice on purpose
  // of comparison: 2025-06-18 decodes the form struct directly and names the path, while
  // 2026-07-28 goes through the union, which only says that no variant matched.
  expectParamsCases({
      {"Elicit", url, "missing field `requestedSchema` in ElicitFormParams", "2025-06-18"},
      {"Elicit", url, "", "2025-11-25"},
      {"Elicit", noUrl, "data did not match any variant of untagged enum ElicitRequestParams", "2025-11-25"},
      {"Elicit", form(R"({"type":"integer","minimum":1.5})"),
       "requestedSchema: properties: age: minimum: invalid type: floating point, expected i64", "2025-06-18"},
      {"Elicit", form(R"({"type":"number","minimum":1.5})"), "", "2025-06-18"},
      {"Elicit", form("5"), "", "2025-06-18"},
      {"Elicit", form(R"({"type":"date"})"), "", "2025-06-18"},
      {"Elicit", form(R"({"type":7})"), "", "2025-06-18"},
      {"Elicit", form(R"({"type":"string","enum":"a"})"),
       "requestedSchema: properties: age: enum: invalid type: string, expected a sequence", "2025-06-18"},
      {"Elicit", form(R"({"type":"string","maxLength":-1})"),
       "requestedSchema: properties: age: maxLength: invalid value: integer `-1`, expected u64", "2025-06-18"},
      {"Elicit", form(R"({"type":"array","items":{"type":"string"}})"),
       "requestedSchema: properties: age: items: missing field `enum` in MultiSelectEnumItems", "2025-06-18"},
      {"Elicit", form(R"({"type":"boolean","default":"yes"})"),
       "requestedSchema: properties: age: default: invalid type: string, expected a boolean", "2025-06-18"},
      {"Elicit", form(R"({"type":"boolean","default":"yes"})"),
       "data did not match any variant of untagged enum ElicitRequestParams", "2026-07-28"},
      {"Elicit", form(R"({"type":"boolean","default":true})"), "", "2026-07-28"},
  });
}

// The checks that are not schemas, and the validator names.
TEST(MCPParamsTest, AppliesTheValidatorTable) {
  // LoggingMessage tells an absent `data` from a null one and refuses only the former, while
  // SubscriptionsListen reports both as missing. An unknown validator name comes back as a failure
  // text rather than as acceptance; the method table's test compares against that exact text to
  // find names that do not resolve.
  expectParamsCases({
      {"Object", R"({"anything":[1,{"x":null}]})", ""},
      {"LoggingMessage", R"({"level":"info"})", "required `data` field is missing"},
      {"LoggingMessage", R"({"level":"info","data":null})", ""},
      {"LoggingMessage", R"({"level":"bad","data":1})", "level: unknown variant `bad` of LogLevel"},
      {"ResourceUpdated", R"({"uri":5})", "required `uri` field must be a string"},
      {"ResourceUpdated", R"({"uri":"u","other":[1]})", ""},
      {"SubscriptionsListen", "{}", "required `notifications` field is missing"},
      {"SubscriptionsListen", R"({"notifications":null})", "required `notifications` field is missing"},
      {"SubscriptionsListen", R"({"notifications":{"taskIds":["t"]}})", ""},
      {"SubscriptionsListen", R"({"notifications":{"taskIds":"t"}})",
       "notifications: taskIds: invalid type: string, expected a sequence"},
      {"ListTasks", R"({"status":"done"})", "status: unknown variant `done` of TaskStatus"},
      {"NoSuchThing", "{}", "unknown params validator NoSuchThing"},
  });
}

// A numeric tag selects a variant by position except at the top of a check;
// the texts come back without the union's prefix.
TEST(MCPParamsTest, ResolvesNumericTagsByContext) {
  using Context = SerdeDecoder::Context;
  const SerdeType& content = *MCPTypes::samplingContent();
  // Decodes one text against the content union with no params struct around it, so the expected
  // texts carry no path. Acceptance is "" as in the tables.
  auto decode = [&](const char* text, Context context) {
    return SerdeDecoder::decode(content, SerdeJSON(json::parse(text)), context).value_or("");
  };
  // SamplingContent has five variants, so the valid indexes run from 0 (`text`) to 4 (the tool
  // result), and 5 is the first one out of range.
  EXPECT_EQ(decode(R"({"type":0,"text":"hi"})", Context::untaggedAlternative), "");
  EXPECT_EQ(decode(R"({"type":4,"toolUseId":"1","content":[]})", Context::taggedContent), "");
  EXPECT_EQ(decode(R"({"type":5})", Context::untaggedAlternative),
            "invalid value: integer `5`, expected variant index 0 <= i < 5");
  // The same value as in the first check, but in the direct context, where the tag must be a
  // string.
  EXPECT_EQ(decode(R"({"type":0,"text":"hi"})", Context::direct), "invalid type: integer, expected variant identifier");
  // A negative number is not taken as an index at all: it fails as a wrong type, not with the
  // range text that 5 gets, even in a context that allows indexes.
  EXPECT_EQ(decode(R"({"type":-1})", Context::taggedContent), "invalid type: integer, expected variant identifier");
  EXPECT_EQ(decode(R"({"type":"text"})", Context::direct), "missing field `text` in SamplingContent::text");
  // The tag is element 0 and is left out of the reported length: `["image","d"]` counts as 1, and
  // the five elements of the next text count as 4.
  EXPECT_EQ(decode(R"(["image","d"])", Context::direct), "invalid length 1, expected SamplingContent::image with 4 elements");
  EXPECT_EQ(decode(R"(["text","hi",null,null,1])", Context::direct),
            "invalid length 4, expected fewer elements in array (SamplingContent::text)");
}

// Values: kinds kept apart, canonically equivalent strings equal.
TEST(MCPParamsTest, ComparesValuesByKind) {
  // The parser reads 1 as unsigned, -1 as signed and 1.0 as floating point. The kinds below keep
  // that apart, so 1 and 1.0 are different values although they are numerically equal.
  const SerdeJSON one(json::parse("1"));
  const SerdeJSON oneFloat(json::parse("1.0"));
  const SerdeJSON minusOne(json::parse("-1"));
  EXPECT_EQ(one.kind, SerdeJSON::Kind::posInt);
  EXPECT_EQ(oneFloat.kind, SerdeJSON::Kind::floating);
  EXPECT_EQ(minusOne.kind, SerdeJSON::Kind::negInt);
  EXPECT_EQ(SerdeJSON(json(true)).kind, SerdeJSON::Kind::boolean);
  EXPECT_FALSE(one == oneFloat);
  // One side holds the single code point U+00E9, the other `e` followed by the combining accent
  // U+0301. Their bytes differ, so this passes only if strings are compared by canonical
  // equivalence.
  EXPECT_TRUE(SerdeJSON(json::parse(R"({"k":"\u00e9"})")) == SerdeJSON(json::parse(R"({"k":"e\u0301"})")));
  // NaN is unequal to itself in IEEE arithmetic, and the comparison of values keeps that.
  EXPECT_FALSE(SerdeJSON(json(std::nan(""))) == SerdeJSON(json(std::nan(""))));
  // Whether something is an option is asked of the schema type alone; no JSON value takes part.
  EXPECT_TRUE(SerdeDecoder::isOption(*serde::lazy(&MCPTypes::optString)));
  EXPECT_FALSE(SerdeDecoder::isOption(*serde::lazy(&MCPTypes::metaValue)));
}

}  // namespace
}  // namespace halcyte
