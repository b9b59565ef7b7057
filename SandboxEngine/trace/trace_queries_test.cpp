/*
 * Runs the TraceStore queries against a small in-memory trace and compares the ids they return.
 * Six fixed events are inserted before each fixture test, out of time order, so a result in
 * insertion order would fail. A table of filters then checks queryEvents() and eventCount()
 * together, including texts that look like SQL or LIKE patterns. The remaining tests cover host
 * names, the oldest time stamp and a store without events. The expected ids depend on the exact
 * rows, so changing an event means checking each case again.
 */
#include <gtest/gtest.h>

#include "SandboxEngine/trace/trace_test_support.h"

#include "SandboxEngine/trace/trace_store.h"

namespace halcyte {
namespace {

// The rows below fill this by position, so the field order matters. A row without a host name
// leaves insert() to derive one from the URL.
struct EventRow {
  const char* id;
  double timestamp;
  const char* method;
  const char* url;
  std::optional<std::int64_t> status;
  std::optional<std::string> hostname;
  std::optional<std::string> postData;
  std::optional<std::string> responseBody;
  std::optional<std::int64_t> tabId;
  std::optional<std::string> documentUrl;
};

// Inserted out of time order; the ids sort by timestamp.
const std::vector<EventRow> kEvents = {
    {"e3", 30, "POST", "https://api.example.test/v1/login", 401, std::nullopt, "pw=100%_sure", std::nullopt, 1,
     "https://example.test/"},
    {"e1", 10, "GET", "https://example.test/", 200, std::nullopt, std::nullopt, "hello needle world", 1,
     "https://example.test/"},
    {"e2", 20, "GET", "https://cdn.test/a_b.js", 304, "cdn.sent-by-guest.test", std::nullopt, std::nullopt, 2,
     "https://example.test/"},
    {"e4", 40, "POST", "https://example.test/q?s='; DROP TABLE events; --", 500, std::nullopt, "needle",
     "needle again", 1, "https://example.test/q"},
    {"e5", 50, "NAVIGATE", "data:text/html,hi", std::nullopt, std::nullopt, std::nullopt, "it's \"quoted\"",
     std::nullopt, std::nullopt},
    {"e6", 60, "get", "https://example.test/axb.js", 199, std::nullopt, std::nullopt, std::nullopt, 2,
     std::nullopt},
};

// Google Test builds a new fixture for each test, so each one starts with its own store and the
// same six events.
class TraceQueriesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const auto& row : kEvents) {
      TraceEvent event(row.id, row.timestamp, row.method, row.url);
      event.statusCode = row.status;
      event.hostname = row.hostname;
      event.postData = row.postData;
      event.responseBody = row.responseBody;
      event.tabId = row.tabId;
      event.documentUrl = row.documentUrl;
      // insert() returns nothing even when it fails, so a dropped event would show only as a
      // missing id or a lower count.
      store_.insert(event);
    }
  }

  // Keeps the order of the query, so comparing with a list of ids checks the sorting as well.
  std::vector<std::string> ids(const TraceFilter& filter) {
    std::vector<std::string> out;
    for (const auto& event : store_.queryEvents(filter)) out.push_back(event.id);
    return out;
  }

  TraceStore store_{"Q", true};
};

TEST_F(TraceQueriesTest, EachFilterFieldSelectsItsEvents) {
  // Starts from an empty filter each time, so a case sets only the fields it names and nothing
  // carries over.
  auto with = [](auto set) {
    TraceFilter filter;
    set(filter);
    return filter;
  };
  using Ids = std::vector<std::string>;
  const std::vector<std::tuple<const char*, TraceFilter, Ids>> cases = {
      {"all, oldest first", TraceFilter::all, {"e1", "e2", "e3", "e4", "e5", "e6"}},
      {"empty texts set nothing", with([](auto& f) { f.searchText = ""; f.documentUrl = ""; f.bodyContent = ""; }),
       {"e1", "e2", "e3", "e4", "e5", "e6"}},
      {"search ignores ASCII case", with([](auto& f) { f.searchText = "API"; }), {"e3"}},
      {"host names derived and sent",
       with([](auto& f) { f.hostnames = {"cdn.sent-by-guest.test", "api.example.test"}; }), {"e2", "e3"}},
      {"methods match exactly", with([](auto& f) { f.methods = {"get"}; }), {"e6"}},
      {"several methods", with([](auto& f) { f.methods = {"GET", "NAVIGATE"}; }), {"e1", "e2", "e5"}},
      {"status classes", with([](auto& f) { f.statusCategories = {4, 5}; }), {"e3", "e4"}},
      {"status class 1 and no status", with([](auto& f) { f.statusCategories = {1}; }), {"e6"}},
      {"request body only", with([](auto& f) { f.bodyContent = "100%"; }), {"e3"}},
      {"response body, and both bodies once", with([](auto& f) { f.bodyContent = "NEEDLE"; }), {"e1", "e4"}},
      {"inclusive time range", with([](auto& f) { f.timeStart = 20; f.timeEnd = 40; }), {"e2", "e3", "e4"}},
      {"exact instant", with([](auto& f) { f.timeStart = 30; f.timeEnd = 30; }), {"e3"}},
      {"tab", with([](auto& f) { f.tabId = 2; }), {"e2", "e6"}},
      {"document exactly", with([](auto& f) { f.documentUrl = "https://example.test/"; }), {"e1", "e2", "e3"}},
      {"all conditions together",
       with([](auto& f) {
         // "example" leaves e1, e3, e4 and e6; the methods drop e6, whose "get" is lower case; tab
         // 1 keeps the other three; the end time 35 drops e4 at 40. Each of the last two events is
         // thus excluded by one condition.
         f.searchText = "example";
         f.methods = {"GET", "POST"};
         f.tabId = 1;
         f.timeEnd = 35;
       }),
       {"e1", "e3"}},
      // Values are data, never SQL or patterns.
      {"percent is literal", with([](auto& f) { f.bodyContent = "%"; }), {"e3"}},
      {"underscore is literal", with([](auto& f) { f.searchText = "a_b"; }), {"e2"}},
      {"quote and keywords", with([](auto& f) { f.searchText = "'; DROP TABLE events; --"; }), {"e4"}},
      {"double quotes", with([](auto& f) { f.bodyContent = "it's \"quoted\""; }), {"e5"}},
      {"keyword as host", with([](auto& f) { f.hostnames = {"' OR 1=1 --"}; }), {}},
      {"keyword as document", with([](auto& f) { f.documentUrl = "x' OR '1'='1"; }), {}},
  };
  for (const auto& [name, filter, expected] : cases) {
    EXPECT_EQ(ids(filter), expected) << name;
    // Counting takes a separate SQL statement, so each filter is checked through both paths.
    EXPECT_EQ(store_.eventCount(filter), static_cast<std::int64_t>(expected.size())) << name;
  }
  EXPECT_EQ(store_.eventCount(TraceFilter::all), 6) << "the injection attempts dropped nothing";
}

TEST_F(TraceQueriesTest, ListsDistinctHostNamesInByteOrder) {
  // Six events give three names: e1, e4 and e6 share one, e2 brings the name set on the event
  // rather than its URL's, and the data: URL of e5 adds none.
  EXPECT_EQ(store_.distinctHostnames(),
            (std::vector<std::string>{"api.example.test", "cdn.sent-by-guest.test", "example.test"}));
}

// The first time stamp is the oldest event's, whatever the insertion order.
TEST_F(TraceQueriesTest, AnswersTheOldestTimestamp) {
  // The event inserted first is e3 at 30, so 10 can only come from comparing time stamps.
  EXPECT_EQ(store_.firstTimestamp(), 10.0);
  EXPECT_EQ(store_.firstTimestamp(), store_.queryEvents(TraceFilter::all).front().timestamp);
}

TEST(TraceQueries, EmptyStoreAnswersNothing) {
  TraceStore store("E", true);
  EXPECT_TRUE(store.queryEvents(TraceFilter::all).empty());
  EXPECT_EQ(store.eventCount(TraceFilter::all), 0);
  EXPECT_TRUE(store.distinctHostnames().empty());
  EXPECT_EQ(store.firstTimestamp(), std::nullopt);
  // An empty trace must still export as a valid JSON array.
  EXPECT_EQ(store.exportAsJSON(), "[]");
}

}  // namespace
}  // namespace halcyte
