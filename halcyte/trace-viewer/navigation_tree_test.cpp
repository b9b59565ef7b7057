#include "halcyte/trace-viewer/navigation_tree.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

// "id:isDocument(children...)" for each top-level row.
std::string describe(const std::vector<NavNode>& tree) {
  std::string text;
  for (const auto& node : tree) {
    text += node.event->id + (node.isDocument ? "D" : "");
    if (!node.children.empty()) {
      text += "(";
      for (const auto& child : node.children) text += child.event->id;
      text += ")";
    }
    text += " ";
  }
  return text;
}

TEST(NavigationTree, GroupsOneTabsRequestsUnderTheirDocuments) {
  std::vector<TraceEvent> events;
  auto add = [&](std::string id, double t, std::optional<std::int64_t> tab, std::string method = "GET",
                 std::string url = "https://a.test/x") -> TraceEvent& {
    events.emplace_back(std::move(id), t, std::move(method), std::move(url));
    events.back().tabId = tab;
    return events.back();
  };
  add("p", 1, 1);                       // before the first document
  add("n", 2, 1, "navigate");           // a document by its method
  add("o", 2.5, 2, "NAVIGATE");         // another tab, interleaved
  add("s", 3, 1);
  add("x", 3.2, std::nullopt);          // no tab
  auto& child = add("h", 4, 1, "GET", "https://a.test/frame");
  child.mimeType = "text/html", child.documentUrl = "https://a.test/";  // HTML of another document
  add("t", 5, 1).navType = "link";     // a document by its navigation type
  auto& own = add("d", 6, 1, "GET", "https://a.test/page");
  own.mimeType = "text/html", own.documentUrl = "https://a.test/page";
  add("e", 7, 1, "GET", "https://a.test/y").mimeType = "text/html";  // HTML without a document URL
  add("l", 6.5, 1);                     // out of time order in the recording
  add("q", 7, 1);                       // same time as e, later in the recording

  auto tab = tabEvents(events[1], events);
  std::string order;
  for (const TraceEvent* e : tab) order += e->id;
  EXPECT_EQ(order, "pnshtdleq");
  EXPECT_EQ(describe(navTree(tab)), "p nD(sh) tD dD(l) eD(q) ");
  EXPECT_EQ(documentLoads(tab).size(), 4u);

  auto alone = tabEvents(events[4], events);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_EQ(describe(navTree(alone)), "x ");
  EXPECT_TRUE(navTree({}).empty());
}

}  // namespace
}  // namespace halcyte
