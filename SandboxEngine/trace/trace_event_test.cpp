#include "SandboxEngine/trace/trace_event.h"

#include <gtest/gtest.h>

#include "SandboxEngine/trace/trace_test_support.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace halcyte {
namespace {

using json = nlohmann::json;

constexpr const char* kMinimal = R"({"id":"e1","timestamp":1780000000.201,"method":"GET","url":"https://a.test/"})";

// Replaces or adds one key of the minimal record.
std::string minimalWith(const std::string& key, const json& value) {
  json object = json::parse(kMinimal);
  object[key] = value;
  return object.dump();
}

TEST(TraceEvent, MinimalRecordHasNoOptionalFieldsAndEncodesToFourKeys) {
  auto event = TraceEvent::decode(kMinimal);
  ASSERT_TRUE(event) << event.error().description();
  EXPECT_EQ(*event, TraceEvent("e1", 1780000000.201, "GET", "https://a.test/"));
  EXPECT_EQ(event->toJSON().value(), json::parse(kMinimal));
}

// Every field survives decode and encode, false and empty values included.
TEST(TraceEvent, FullRecordRoundTrips) {
  const json full = {
      {"id", "e2"}, {"timestamp", 1780000000.5}, {"method", "POST"}, {"url", "https://a.test/login"},
      {"statusCode", 302}, {"duration", 0.182}, {"requestHeaders", {{"Cookie", "s=1"}}},
      {"responseHeaders", json::object()}, {"postData", "user=a&pw=b"}, {"responseBody", ""},
      {"responseBodyTruncated", false}, {"mimeType", "text/html"}, {"initiator", "parser"}, {"tabId", -7},
      {"errorText", "net::ERR_ABORTED"}, {"hostname", "a.test"}, {"documentUrl", "https://a.test/"},
      {"frameUrl", "https://a.test/f"}, {"navType", "form_submit"}, {"redirectFrom", "http://a.test/login"},
      {"formFields", {{{"name", "pw"}, {"type", "password"}, {"value", "b"}}}}};
  auto event = TraceEvent::decode(full.dump());
  ASSERT_TRUE(event) << event.error().description();
  EXPECT_EQ(event->responseBodyTruncated, false);
  EXPECT_EQ(event->responseHeaders, TraceEvent::Headers{});
  EXPECT_EQ(event->toJSON().value(), full);
}

// The decoder's allowances: nulls are absences, unknown keys vanish, an
// integer timestamp is the same instant, CR before the line feed is whitespace.
TEST(TraceEvent, AcceptsNullsUnknownKeysIntegerTimestampsAndCarriageReturn) {
  auto nullStatus = TraceEvent::decode(minimalWith("statusCode", nullptr));
  ASSERT_TRUE(nullStatus);
  EXPECT_FALSE(nullStatus->statusCode);

  auto unknown = TraceEvent::decode(minimalWith("futureField", {{"deep", {1, 2}}}));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->toJSON().value(), json::parse(kMinimal));

  auto integral = TraceEvent::decode(R"({"id":"x","timestamp":1780000000,"method":"","url":""})" "\r");
  ASSERT_TRUE(integral);
  EXPECT_EQ(integral->timestamp, 1780000000.0);
  EXPECT_EQ(integral->method, "");
}

TEST(TraceEvent, RejectsTheWholeRecordForAnyBadField) {
  json snapshotWithoutValue = json::array({{{"name", "a"}, {"type", "text"}, {"value", "1"}}, {{"name", "b"}, {"type", "text"}}});
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not JSON", "{\"id\":"},
      {"trailing garbage", std::string(kMinimal) + " x"},
      {"not an object", "[1]"},
      {"missing id", R"({"timestamp":1,"method":"GET","url":""})"},
      {"null url", minimalWith("url", nullptr)},
      {"timestamp as text", minimalWith("timestamp", "1780000000")},
      {"method as number", minimalWith("method", 1)},
      {"statusCode as text", minimalWith("statusCode", "200")},
      {"fractional statusCode", minimalWith("statusCode", 200.5)},
      {"tabId beyond 64 bits", R"({"id":"e","timestamp":1,"method":"","url":"","tabId":18446744073709551615})"},
      {"header with a number", minimalWith("requestHeaders", {{"Content-Length", 5}})},
      {"headers as array", minimalWith("responseHeaders", json::array())},
      {"truncation flag as text", minimalWith("responseBodyTruncated", "true")},
      {"form field without value", minimalWith("formFields", snapshotWithoutValue)},
      {"form fields as object", minimalWith("formFields", json::object())},
      {"hostname as bool", minimalWith("hostname", true)},
      {"nested too deeply", minimalWith("futureField", json::parse(std::string(100, '[') + std::string(100, ']')))},
  };
  for (const auto& [name, line] : cases) EXPECT_FALSE(TraceEvent::decode(line)) << name;
}

// JSON has no infinity, so such a record cannot be written, and an export
// holding one falls back to an empty array rather than emitting nulls.
TEST(TraceEvent, RecordWithANonFiniteNumberCannotBeEncoded) {
  TraceEvent event("e", 1, "GET", "");
  event.duration = INFINITY;
  EXPECT_FALSE(event.toJSON());
  EXPECT_EQ(encodeTraceEvents({TraceEvent("ok", 1, "GET", ""), event}), "[]");
}

// The export is written a piece at a time; whatever the pieces, the bytes
// are those of the whole array dumped at once (nested objects, empty ones,
// escaped line breaks in texts included), and a refused piece stops it.
TEST(TraceEvent, AnExportInPiecesIsTheWholeArraysDump) {
  TraceEvent full("e1", 1780000000.25, "POST", "https://a.test/form");
  full.requestHeaders = TraceEvent::Headers{{"b", "2"}, {"a", "line\nbreak"}};
  full.responseHeaders = TraceEvent::Headers{};
  full.formFields = std::vector<TraceEvent::FormFieldSnapshot>{{"user", "text", "ana"}};
  full.statusCode = 200;
  TraceEvent empty("e2", 1780000001, "GET", "https://a.test/");
  empty.formFields = std::vector<TraceEvent::FormFieldSnapshot>{};
  const std::vector<TraceEvent> events = {full, empty, TraceEvent("e3", 2, "NAVIGATE", "\"quoted\"\t")};
  json array = json::array();
  for (const auto& event : events) array.push_back(*event.toJSON());
  const std::string whole = array.dump(2);

  EXPECT_EQ(encodeTraceEvents(events), whole);
  EXPECT_EQ(encodeTraceEvents({}), "[]");
  for (std::size_t chunk : {std::size_t(1), std::size_t(1) << 20}) {
    std::string out;
    int pieces = 0;
    EXPECT_TRUE(encodeTraceEvents(
        events, [&](std::string_view piece) { return out.append(piece), ++pieces, true; }, chunk));
    EXPECT_EQ(out, whole) << chunk;
    EXPECT_EQ(pieces, chunk == 1 ? 3 : 1) << chunk;
  }
  int calls = 0;
  EXPECT_FALSE(encodeTraceEvents(events, [&](std::string_view) { return ++calls, false; }, 1));
  EXPECT_EQ(calls, 1);
}

}  // namespace
}  // namespace halcyte
