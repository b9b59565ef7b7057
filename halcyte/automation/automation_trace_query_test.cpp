// The trace route's query mapped onto the store's filter, run over a real
// store, and the event objects the route lists.

#include "halcyte/automation/automation_trace_query.h"

#include <gtest/gtest.h>

#include "SandboxEngine/trace/trace_store.h"

namespace halcyte::automation {
namespace {

// The URL is built before `id` is moved from. It ends in the id, which lets a row pick one event
// by URL text.
TraceEvent event(std::string id, double timestamp, std::string method, std::int64_t status, std::int64_t tab) {
  std::string url = "https://example.org/" + id;
  TraceEvent e(std::move(id), timestamp, std::move(method), std::move(url));
  e.statusCode = status;
  e.tabId = tab;
  e.hostname = "example.org";
  return e;
}

// `name` becomes the suffix of the test's name, so it must be unique in the suite and hold only
// characters that GoogleTest allows there.
struct QueryRow {
  std::string name;
  std::map<std::string, std::string> query;
  std::vector<std::string> ids;  // what the store answers, oldest first
};

class TraceQuery : public ::testing::TestWithParam<QueryRow> {};

// Runs each row against the same three events. They differ in time, method, status and tab, so one
// condition on any of these picks out a recognisable subset.
TEST_P(TraceQuery, SelectsTheEventsTheQueryNames) {
  TraceStore store("query", true);
  store.insert(event("a", 1000, "GET", 200, 1));
  store.insert(event("b", 1005, "POST", 404, 2));
  store.insert(event("c", 1010, "GET", 503, 1));
  int baseLookups = 0;
  // Stands in for the route's lookup of the trace's first timestamp, here 1000, and counts how
  // often it is asked.
  auto base = [&] {
    ++baseLookups;
    auto all = store.queryEvents(TraceFilter::all);
    return all.empty() ? 0.0 : all.front().timestamp;
  };
  std::vector<std::string> ids;
  for (const auto& found : store.queryEvents(traceFilterFromQuery(GetParam().query, base))) ids.push_back(found.id);
  EXPECT_EQ(ids, GetParam().ids);
  // The base time is looked up only for the time keys that parse.
  int expected = 0;
  // "soon" is the only time text in the table that does not parse. A row with another such text
  // must be excluded here too, or the expected count is one too high.
  for (const char* key : {"timeFrom", "timeTo"}) {
    auto it = GetParam().query.find(key);
    if (it != GetParam().query.end() && it->second != "soon") ++expected;
  }
  EXPECT_EQ(baseLookups, expected);
}

// In TimesFromTheFirstEvent the bounds become 1004 and 1010: "a" at 1000 falls out, "b" at 1005
// stays, and "c" at exactly 1010 shows that the upper bound is inclusive. HostnameAsGiven expects
// nothing because the hostname is passed on without a change of case, unlike the method.
INSTANTIATE_TEST_SUITE_P(
    Cases, TraceQuery,
    ::testing::Values(QueryRow{"Empty", {}, {"a", "b", "c"}},
                      QueryRow{"MethodUpperCased", {{"method", "post"}}, {"b"}},
                      QueryRow{"StatusClass", {{"status", "4xx"}}, {"b"}},
                      QueryRow{"ExactCodeSetsNothing", {{"status", "404"}}, {"a", "b", "c"}},
                      QueryRow{"BareXxSetsNothing", {{"status", "xx"}}, {"a", "b", "c"}},
                      QueryRow{"LettersSetNothing", {{"status", "abc"}}, {"a", "b", "c"}},
                      QueryRow{"TimesFromTheFirstEvent", {{"timeFrom", "4"}, {"timeTo", "10"}}, {"b", "c"}},
                      QueryRow{"UnparsableTimeDropped", {{"timeFrom", "soon"}}, {"a", "b", "c"}},
                      QueryRow{"Tab", {{"tabId", "1"}}, {"a", "c"}},
                      QueryRow{"UnparsableTabDropped", {{"tabId", "1x"}}, {"a", "b", "c"}},
                      QueryRow{"UrlSubstring", {{"url", "org/c"}}, {"c"}},
                      QueryRow{"HostnameAsGiven", {{"hostname", "EXAMPLE.org"}}, {}},
                      QueryRow{"UnknownKeyIgnored", {{"limit", "1"}}, {"a", "b", "c"}}),
    [](const auto& info) { return info.param.name; });

// A bound of 0.0 must count as set: the optional holds a value, while the end that was not asked
// for stays empty.
TEST(TraceQuery, TimeFromZeroOnAnEmptyTraceStartsAtZero) {
  auto filter = traceFilterFromQuery({{"timeFrom", "0"}}, [] { return 0.0; });
  EXPECT_EQ(filter.timeStart, 0.0);
  EXPECT_FALSE(filter.timeEnd);
}

TEST(TraceEventObject, CarriesSetFieldsAndCutsTheBody) {
  TraceEvent full("r1", 12.5, "POST", "https://example.org/form");
  full.statusCode = 201;
  full.duration = 0.25;
  full.hostname = "example.org";
  full.requestHeaders = TraceEvent::Headers{{"Accept", "*/*"}};
  full.postData = "a=1";
  full.responseBody = std::string(25000, 'x');
  full.errorText = "net::ERR";
  full.formFields = std::vector<TraceEvent::FormFieldSnapshot>{{"user", "text", "ann"}};
  // The initiator, tab and frame URL are set on purpose, so that their absence below shows that
  // the object leaves them out even when the event has them.
  full.initiator = "script";
  full.tabId = 3;
  full.frameUrl = "https://example.org/frame";
  auto object = traceEventObject(full);
  EXPECT_EQ(object["statusCode"], 201);
  // The comparison above would also hold for 201.0, so the type is checked separately.
  EXPECT_TRUE(object["statusCode"].is_number_integer());
  EXPECT_EQ(object["responseBody"].get<std::string>().size(), 10000u);
  EXPECT_EQ(object["error"], "net::ERR");
  EXPECT_EQ(object["formFields"], nlohmann::json::parse(R"([{"name":"user","type":"text","value":"ann"}])"));
  EXPECT_EQ(object["requestHeaders"]["Accept"], "*/*");
  for (const char* absent : {"initiator", "tabId", "frameUrl", "redirectFrom", "responseBodyTruncated", "mimeType"})
    EXPECT_FALSE(object.contains(absent)) << absent;

  // Only the four fields that each event has are filled, plus an empty form list, which makes the
  // five keys counted below.
  TraceEvent bare("r2", 1, "GET", "https://example.org/");
  bare.formFields = std::vector<TraceEvent::FormFieldSnapshot>{};
  auto plain = traceEventObject(bare);
  EXPECT_FALSE(plain.contains("responseBody"));
  EXPECT_EQ(plain["formFields"], nlohmann::json::array());
  EXPECT_EQ(plain.size(), 5u);
}

TEST(TraceEventObject, CutsByCharactersNeverInsideASequence) {
  // "é" is two bytes, "€" three, "😀" four.
  EXPECT_EQ(prefixOfCharacters("abc", 5), "abc");
  // Two characters are four bytes here; a cut by bytes would give a single "é".
  EXPECT_EQ(prefixOfCharacters("ééé", 2), "éé");
  EXPECT_EQ(prefixOfCharacters("a€😀b", 3), "a€😀");
  EXPECT_EQ(prefixOfCharacters("😀😀", 1), "😀");
  EXPECT_EQ(prefixOfCharacters("x", 0), "");
  // 12000 characters of three bytes are 36000 bytes. The cut keeps 10000 characters, so 30000
  // bytes, which shows that the limit counts characters.
  std::string body;
  for (int i = 0; i < 12000; ++i) body += "€";
  auto cut = prefixOfCharacters(body, kTraceBodyCharacters);
  EXPECT_EQ(cut.size(), 3u * kTraceBodyCharacters);
  // dump() throws on invalid UTF-8 by default, so a cut inside a sequence would fail the test
  // here.
  EXPECT_FALSE(nlohmann::json(cut).dump().empty());  // still valid UTF-8
}

}  // namespace
}  // namespace halcyte::automation
