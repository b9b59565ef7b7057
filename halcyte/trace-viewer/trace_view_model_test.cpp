/*
 * Drives the view model through its public setters over one small made-up recording and checks the
 * snapshot, the descriptions sent to the host and the state that survives a reset. Shown events
 * are compared as a string of one-letter ids, so a failure reads at a glance. Each test builds its
 * own model, and each filter case a fresh one, so no edit leaks into the next. The last tests
 * cover the time parser, the two text searches and the chip values directly.
 */
#include "halcyte/trace-viewer/trace_view_model.h"

#include <gtest/gtest.h>

#include <cmath>

#include "halcyte/trace-viewer/folded_text.h"

namespace halcyte {
namespace {

TraceEvent event(std::string id, double timestamp, std::string method, std::string url) {
  return TraceEvent(std::move(id), timestamp, std::move(method), std::move(url));
}

// Ten events of two tabs over six seconds, one of each kind the filters tell apart.
std::vector<TraceEvent> recording() {
  std::vector<TraceEvent> events;
  auto add = [&](std::string id, double offset, std::string method, std::string url) -> TraceEvent& {
    // Timestamps start at 1000, not zero, so a typed bound used without adding the first event's
    // time would give wrong results.
    events.push_back(event(std::move(id), 1000 + offset, std::move(method), std::move(url)));
    // The reference lasts only until the next add, which may move the vector's storage; each event
    // is therefore filled in before the next is added.
    return events.back();
  };
  auto& a = add("a", 0, "GET", "https://Shop.example.com/Straße");
  a.statusCode = 200, a.tabId = 3, a.hostname = "shop.example.com", a.duration = 0.5;
  auto& b = add("b", 1, "get", "https://api.example.com/v1/cart");
  // A body with a non-ASCII letter takes the folded search, while the plain ASCII one of event c
  // is searched in place.
  b.statusCode = 304, b.tabId = 3, b.hostname = "api.example.com", b.responseBody = "{\"item\":\"Café\"}";
  auto& c = add("c", 2, "POST", "https://shop.example.com/login");
  c.statusCode = 302, c.tabId = 5, c.hostname = "shop.example.com", c.postData = "USER=ADA";
  auto& d = add("d", 3, "PATCH", "https://api.example.com/v1/me");
  // Has both a code and an error text, so the 5xx chip and the error chip must each find it.
  d.statusCode = 500, d.errorText = "reset", d.hostname = "api.example.com";
  auto& e = add("e", 4, "NAVIGATE", "https://shop.example.com/");
  // Has no captured host name, so the host filter must not find it through its URL.
  e.tabId = 5;
  auto& f = add("f", 5, "OPTIONS", "https://cdn.example.com/x");
  // Lies below every chip's hundred, as 600 in the next event lies above them; neither may match a
  // code chip.
  f.statusCode = 99;
  auto& g = add("g", 5.5, "DELETE", "https://api.example.com/v1/cart/1");
  g.statusCode = 600, g.errorText = "aborted";
  add("h", 6, "PUT", "not a url");
  return events;
}

TraceViewModel model(std::function<void(const TraceFilter&)> onFilterChanged = nullptr) {
  TraceViewModel::Host host;
  host.events = std::make_shared<const std::vector<TraceEvent>>(recording());
  host.sessionName = "Work";
  host.onFilterChanged = std::move(onFilterChanged);
  // The model cannot be copied, so it is returned as a temporary built directly in the caller's
  // variable.
  return TraceViewModel(std::move(host));
}

std::string ids(const TraceViewModel& view) {
  std::string shown;
  for (const TraceEvent* e : view.snapshot().filteredEvents) shown += e->id;
  return shown;
}

TEST(TraceViewModel, EachFilterGroupAloneAndCombined) {
  struct Case {
    const char* name;
    std::function<void(TraceViewModel&)> edit;
    std::string shown;
  };
  // Expected ids follow recording order. The rows cover case folding, absent fields and bounds
  // that do not parse.
  const std::vector<Case> cases = {
      {"nothing", [](TraceViewModel&) {}, "abcdefgh"},
      {"tab 3", [](TraceViewModel& v) { v.pickTab(3); }, "ab"},
      {"URL ignores case, folds ß", [](TraceViewModel& v) { v.setSearchText("STRASSE"); }, "a"},
      {"URL of spaces", [](TraceViewModel& v) { v.setSearchText(" "); }, "h"},
      {"body in either body", [](TraceViewModel& v) { v.setBodySearchText("café"); }, "b"},
      {"request body only", [](TraceViewModel& v) { v.setBodySearchText("user=ada"); }, "c"},
      {"GET takes lower case", [](TraceViewModel& v) { v.toggleMethodFilter(MethodFilter::get); }, "ab"},
      {"OTHER", [](TraceViewModel& v) { v.toggleMethodFilter(MethodFilter::other); }, "def"},
      {"GET or PUT",
       [](TraceViewModel& v) {
         // Two chips of one group widen the result: GET gives a and b, PUT adds h.
         v.toggleMethodFilter(MethodFilter::get);
         v.toggleMethodFilter(MethodFilter::put);
       },
       "abh"},
      {"3xx", [](TraceViewModel& v) { v.toggleStatusFilter(StatusFilter::s3xx); }, "bc"},
      {"5xx", [](TraceViewModel& v) { v.toggleStatusFilter(StatusFilter::s5xx); }, "d"},
      {"error whatever the code", [](TraceViewModel& v) { v.toggleStatusFilter(StatusFilter::error); }, "dg"},
      {"2xx and 4xx",
       [](TraceViewModel& v) {
         // No event has a 4xx code, so the second chip adds nothing but must not hide a either.
         v.toggleStatusFilter(StatusFilter::s2xx);
         v.toggleStatusFilter(StatusFilter::s4xx);
       },
       "a"},
      {"host", [](TraceViewModel& v) { v.toggleHostname("api.example.com"); }, "bd"},
      {"from 2 to 5, both ends",
       [](TraceViewModel& v) {
         // Events c at 2 and f at 5 lie exactly on the bounds and stay; g at 5.5 is out.
         v.setTimeFromText("2");
         v.setTimeToText("5");
       },
       "cdef"},
      {"from letters sets no bound", [](TraceViewModel& v) { v.setTimeFromText("abc"); }, "abcdefgh"},
      {"from nan sets no bound", [](TraceViewModel& v) { v.setTimeFromText("nan"); }, "abcdefgh"},
      {"to infinity", [](TraceViewModel& v) { v.setTimeToText("inf"); }, "abcdefgh"},
      {"groups combine",
       [](TraceViewModel& v) {
         // The host leaves a and c, the status chip keeps c alone of these, and the start time
         // would also drop a.
         v.toggleHostname("shop.example.com");
         v.toggleStatusFilter(StatusFilter::s3xx);
         v.setTimeFromText("1");
       },
       "c"},
  };
  for (const auto& c : cases) {
    auto view = model();
    c.edit(view);
    EXPECT_EQ(ids(view), c.shown) << c.name;
    // Every edit counts as an active filter, even the time texts "abc" and "nan", which hide
    // nothing.
    EXPECT_EQ(view.snapshot().hasActiveFilters, std::string(c.name) != "nothing") << c.name;
  }
}

TEST(TraceViewModel, TimeRangeTabsAndAHiddenSelection) {
  auto view = model();
  EXPECT_EQ(view.availableTabIds(), (std::vector<std::int64_t>{3, 5}));
  EXPECT_DOUBLE_EQ(view.snapshot().timeRange.start, 1000);
  // Event a ends at 1000.5, well before h starts at 1006, so the last start sets the end.
  EXPECT_DOUBLE_EQ(view.snapshot().timeRange.end, 1006);

  view.setSelectedEventID("b");
  view.setSearchText("login");
  EXPECT_EQ(ids(view), "c");
  // A single event without duration: one second from its time.
  EXPECT_DOUBLE_EQ(view.snapshot().timeRange.start, 1002);
  EXPECT_DOUBLE_EQ(view.snapshot().timeRange.end, 1003);
  ASSERT_NE(view.snapshot().selectedEvent, nullptr);
  EXPECT_EQ(view.snapshot().selectedEvent->id, "b");  // hidden, still selected
  EXPECT_EQ(view.availableTabIds(), (std::vector<std::int64_t>{3, 5}));

  // An empty list falls back to the default range instead of keeping the previous one.
  view.setSearchText("nothing matches this");
  EXPECT_DOUBLE_EQ(view.snapshot().timeRange.start, 0);
  EXPECT_DOUBLE_EQ(view.snapshot().timeRange.end, 1);

  // The unknown id is accepted, but no event stands behind it, so the pointer is null.
  view.setSelectedEventID("no such id");
  EXPECT_EQ(view.snapshot().selectedEvent, nullptr);

  // A host without a recording must work like one with an empty recording. There is no first event
  // to count from, so the typed start gives no bound.
  TraceViewModel empty(TraceViewModel::Host{});
  empty.setTimeFromText("1");
  EXPECT_TRUE(empty.snapshot().filteredEvents.empty());
  EXPECT_FALSE(empty.filterDescription().timeStart);
}

TEST(TraceViewModel, DescribesEveryFilterEditButNotTheTab) {
  std::vector<TraceFilter> described;
  // Collects each description in call order; the lambda holds a reference, so the vector is
  // declared before the model and outlives it.
  auto view = model([&](const TraceFilter& filter) { described.push_back(filter); });
  view.pickTab(3);
  EXPECT_TRUE(described.empty());

  view.setSearchText("a");
  view.setSearchText("ap");
  view.setSearchText("ap");  // unchanged: nothing
  view.toggleMethodFilter(MethodFilter::other);
  view.toggleStatusFilter(StatusFilter::error);
  view.setTimeFromText("1.5");
  view.setTimeToText("x");
  // Two search edits, two chips and two time texts make six; the repeated "ap" adds none.
  ASSERT_EQ(described.size(), 6u);
  const TraceFilter& last = described.back();
  EXPECT_EQ(last.searchText, "ap");
  EXPECT_EQ(last.methods, (std::set<std::string>{"OTHER"}));
  // Zero is the raw value of the error chip, not a status code.
  EXPECT_EQ(last.statusCategories, (std::set<std::int64_t>{0}));
  EXPECT_EQ(last.timeStart, 1001.5);
  // The text "x" is no number, so the edit is described but sets no end.
  EXPECT_FALSE(last.timeEnd);
  // Tab 3 is still chosen at this point, yet the description leaves it out.
  EXPECT_FALSE(last.tabId);
  EXPECT_FALSE(last.bodyContent);

  // Showing the field describes nothing; the text "q" is the seventh description and hiding the
  // field the eighth.
  view.setShowBodySearch(true);
  view.setBodySearchText("q");
  view.setShowBodySearch(false);  // hiding empties the text: one more description
  EXPECT_EQ(described.size(), 8u);
  EXPECT_FALSE(described.back().bodyContent);

  view.setSelectedEventID("a");
  view.setDetailTab(DetailTab::timing);
  view.setShowBodySearch(true);
  // Clears the search text, both chip groups, both time texts and the tab in one call, and must
  // leave the three settings made just before it.
  view.reset();
  EXPECT_FALSE(view.snapshot().hasActiveFilters);
  EXPECT_EQ(ids(view), "abcdefgh");
  EXPECT_EQ(view.selectedEventID(), "a");
  EXPECT_EQ(view.detailTab(), DetailTab::timing);
  EXPECT_TRUE(view.showBodySearch());
  EXPECT_EQ(described.back().searchText, std::nullopt);
}

TEST(TraceViewModel, TimeTexts) {
  // Signs, a missing digit on one side of the point and exponents are accepted. Spaces, doubled
  // signs, an unfinished exponent, a decimal comma and a number too large for a double give
  // nothing.
  const std::vector<std::pair<std::string, std::optional<double>>> cases = {
      {"1.5", 1.5},     {"-2", -2},          {"+2", 2},           {"1e1", 10},         {".5", 0.5},
      {"5.", 5},        {"inf", INFINITY},   {"-Infinity", -INFINITY}, {"", std::nullopt},
      {" 1", std::nullopt}, {"1 ", std::nullopt}, {"abc", std::nullopt}, {"nan", std::nullopt},
      {"0x10", std::nullopt}, {"1e", std::nullopt}, {"+-1", std::nullopt}, {"++1", std::nullopt},
      {"1e400", std::nullopt}, {"1,5", std::nullopt},
  };
  for (const auto& [text, value] : cases) EXPECT_EQ(parseTimeText(text), value) << text;
}

TEST(TraceViewModel, ASCIITextsAreSearchedInPlaceLikeFoldedOnes) {
  // Both searches must agree on each row, since the model picks one by body content and the user
  // should see no difference. The query is passed already folded, and an empty query is found in
  // any text here.
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"Hello World", "world", true},  {"Hello World", "hello world", true}, {"Hello World", "worlds", false},
      {"aAaB", "aab", true},           {"xyz", "", true},                    {"", "a", false},
      {"STRASSE", foldedForSearch("Straße"), true}, {"abc", foldedForSearch("\xC3\xA9"), false},
      {"a.b", "a.b", true},            {"ab", "abc", false},
  };
  for (const auto& [text, query, found] : cases) {
    EXPECT_EQ(containsIgnoringASCIICase(text, query), found) << text << " / " << query;
    EXPECT_EQ(containsFolded(foldedForSearch(text), query), found) << text << " / " << query;
  }
}

TEST(TraceViewModel, ChipRawValues) {
  // Each chip must come back from its own raw value, which also requires the values to be
  // distinct.
  for (MethodFilter filter : allMethodFilters()) EXPECT_EQ(methodFilterFrom(rawValue(filter)), filter);
  // The lookup is exact, although matching an event's method ignores case.
  EXPECT_FALSE(methodFilterFrom("get"));
  for (StatusFilter filter : allStatusFilters()) EXPECT_EQ(statusFilterFrom(rawValue(filter)), filter);
  // 1 and 6 lie just outside the hundreds that have a chip.
  EXPECT_FALSE(statusFilterFrom(1));
  EXPECT_FALSE(statusFilterFrom(6));
}

}  // namespace
}  // namespace halcyte
