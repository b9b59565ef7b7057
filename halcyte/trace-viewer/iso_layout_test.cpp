/*
 * Checks the flow graph from events to gestures: how events become buildings and connections, how
 * those map to canvas points and grid lines, and how the view state reacts to tabs, arrows, pins,
 * drags and pinches. The layout tests write events as Spec rows, turn them into TraceEvents with
 * events(), build a layout and compare what comes out, using ids() for the sub-requests. The event
 * lists stay in named variables because a layout points into them. The geometry tests mostly set
 * grid cells directly or compare against an independent calculation.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>

#include "halcyte/trace-viewer/iso_flow_state.h"
#include "halcyte/trace-viewer/iso_geometry.h"
#include "halcyte/trace-viewer/iso_layout.h"

namespace halcyte {
namespace {

// Rows are filled by position, so the order of these fields is part of how the tests read: id and
// time are required and the rest can be left off from the right. Reordering fields would change
// the meaning of existing rows.
struct Spec {
  std::string id;
  double t;
  std::string method = "GET";
  std::string url = "https://example.com/";
  std::optional<std::string> navType = std::nullopt;
  std::optional<std::int64_t> status = std::nullopt;
  std::optional<std::string> mime = std::nullopt;
  std::optional<std::string> documentUrl = std::nullopt;
  // Matches the tab 1 that most layout tests build for, so a row needs a tab only when it should
  // belong elsewhere or to none.
  std::optional<std::int64_t> tab = 1;
};

// Keep the result in a variable that lives as long as the layout. IsoLayout::build deletes its
// overload for temporaries, so passing this call straight to it does not compile.
std::vector<TraceEvent> events(std::initializer_list<Spec> specs) {
  std::vector<TraceEvent> result;
  for (const auto& s : specs) {
    TraceEvent e(s.id, s.t, s.method, s.url);
    e.navType = s.navType;
    e.statusCode = s.status;
    e.mimeType = s.mime;
    e.documentUrl = s.documentUrl;
    e.tabId = s.tab;
    result.push_back(std::move(e));
  }
  return result;
}

// Follows the layout's pointers, so the source events must still exist; comparing ids also checks
// the order of the sub-requests.
std::vector<std::string> ids(const std::vector<const TraceEvent*>& list) {
  std::vector<std::string> result;
  for (const auto* e : list) result.push_back(e->id);
  return result;
}

TEST(IsoLayout, PagesAreClassifiedAndGetTheRequestsOfTheirTimeWindow) {
  auto list = events({
          {"early", 0.5, "GET", "https://example.com/a.js"},  // before the first page: nowhere
          {"p1", 1, "navigate", "https://example.com/"},      // any letter case
          {"css", 1, "GET", "https://example.com/s.css", std::nullopt, 200, "text/css"},
          {"frame", 1.5, "GET", "https://ads.test/f", std::nullopt, 200, "text/html", "https://example.com/"},
          {"p2", 2, "GET", "https://example.com/next", "link"},
          {"p3", 2, "GET", "https://example.com/same-time", std::nullopt, 200, "text/html"},  // equal time
          {"img", 2, "GET", "https://example.com/i.png"},
          {"other-tab", 3, "NAVIGATE", "https://other.test/", std::nullopt, std::nullopt, std::nullopt,
           std::nullopt, 2},
      });
  // Tab 1 leaves seven events, three of them pages: p1 by its method, p2 by its navigation type
  // and p3 by its HTML type without a document URL. The frame is HTML too, but its document URL
  // differs from its own URL, so it remains a sub-request.
  auto layout = IsoLayout::build(list, 1);
  ASSERT_EQ(layout.buildings.size(), 3u);
  EXPECT_EQ(layout.buildings[0].id, "p1");
  // The window of p1 runs from 1 up to but not including 2. A request at exactly the page's time
  // is inside, so css at 1 belongs here along with frame at 1.5.
  EXPECT_EQ(ids(layout.buildings[0].subRequests), (std::vector<std::string>{"css", "frame"}));
  EXPECT_TRUE(layout.buildings[1].subRequests.empty()) << "an equal-time page's window is empty";
  // At time 2 both p2 and p3 have begun, and the last page that has begun takes the request. As
  // the last page, p3 has a window with no later page to end it.
  EXPECT_EQ(ids(layout.buildings[2].subRequests), (std::vector<std::string>{"img"}));
  EXPECT_TRUE(layout.buildings[0].isStart);
  EXPECT_FALSE(layout.buildings[1].isStart);

  auto untabbed = events({{"p", 1, "NAVIGATE"}, {"q", 2, "NAVIGATE", "x", std::nullopt, std::nullopt,
                            std::nullopt, std::nullopt, std::nullopt}});
  auto all = IsoLayout::build(untabbed, std::nullopt);
  EXPECT_EQ(all.buildings.size(), 2u) << "without a tab every event counts, tab or not";
  // A named vector is needed even for the empty case, because of the deleted overload. With no
  // events there is not even a root building.
  std::vector<TraceEvent> none;
  EXPECT_TRUE(IsoLayout::build(none, std::nullopt).buildings.empty());
}

TEST(IsoLayout, WithoutPagesOneRootHoldsEveryEvent) {
  auto list = events({{"b", 2, "GET", "https://cdn.example.org/very/long/path/to/a/script.js"},
                       {"a", 1, "GET", "https://a-very-long-host-name-for-labels.example.org/x", std::nullopt,
                        std::nullopt, std::nullopt, "https://page.test/doc"}});
  // Neither event has a page method, navigation type or HTML type, so build falls back to a single
  // root.
  auto layout = IsoLayout::build(list, 1);
  ASSERT_EQ(layout.buildings.size(), 1u);
  const auto& root = layout.buildings[0];
  EXPECT_EQ(root.id, "root");
  // The root describes the earliest event, which is a at time 1 although b is listed first. Its
  // document URL is preferred over its own URL.
  EXPECT_EQ(root.url, "https://page.test/doc");
  // This host has 44 characters, above the limit of 30 for page labels, but the root copies the
  // host name without going through that shortening.
  EXPECT_EQ(root.displayLabel, "a-very-long-host-name-for-labels.example.org") << "never shortened";
  EXPECT_EQ(ids(root.subRequests), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(root.method, "GET");
  EXPECT_TRUE(root.isStart);
  EXPECT_TRUE(layout.connections.empty());
}

// Each case is the second page after a start at (0, 0), so dx and dy are both its step and its
// final cell. The rows with two signals fix the order of the checks: a 3xx status beats a link or
// back_forward type for the position, and a 404 beats the link for the colour.
TEST(IsoLayout, StepsPlaceBuildingsAndColourThem) {
  struct Case {
    const char* name;
    std::optional<std::string> navType;
    std::optional<std::int64_t> status;
    std::string method;
    std::int64_t dx, dy;
    bool redirect;
    NamedColor color;
    const char* label;
  } cases[] = {
      {"redirect", "redirect", std::nullopt, "GET", 1, 0, true, NamedColor::purple, "redirect"},
      {"link with 301", "link", 301, "GET", 1, 0, true, NamedColor::purple, "link"},
      {"back with 302", "back_forward", 302, "GET", 1, 0, true, NamedColor::purple, "back_forward"},
      {"back", "back_forward", std::nullopt, "GET", -1, 1, false, NamedColor::blue, "back_forward"},
      {"404", "link", 404, "GET", 0, 1, false, NamedColor::red, "link"},
      {"form", "form_submit", 200, "GET", 0, 1, false, NamedColor::orange, "form_submit"},
      {"post", std::nullopt, 200, "post", 0, 1, false, NamedColor::orange, "→"},
      {"empty method", "typed", std::nullopt, "", 0, 1, false, NamedColor::blue, "typed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto list = events({{"start", 1, "NAVIGATE"}, {"next", 2, c.method, "https://example.com/n", c.navType, c.status}});
    // Assigned directly so that build sees exactly this method, the empty one included, whatever
    // the constructor made of it.
    list[1].method = c.method;
    // A lower-case "post" without a navigation type would not count as a page, leaving one
    // building instead of two. The HTML type, with no document URL, makes it one.
    if (!c.navType) list[1].mimeType = "text/html";
    auto layout = IsoLayout::build(list, 1);
    ASSERT_EQ(layout.buildings.size(), 2u);
    const auto& b = layout.buildings[1];
    EXPECT_EQ(b.gridX, c.dx);
    EXPECT_EQ(b.gridY, c.dy);
    EXPECT_EQ(b.color(), c.color);
    // Only an empty method is replaced; "post" keeps its letter case, and the colour check ignores
    // case.
    EXPECT_EQ(b.method, c.method.empty() ? "GET" : c.method);
    ASSERT_EQ(layout.connections.size(), 1u);
    const auto& link = layout.connections[0];
    EXPECT_EQ(link.isRedirect, c.redirect);
    EXPECT_EQ(link.label, c.label);
    EXPECT_EQ(std::tie(link.fromX, link.fromY, link.toX, link.toY), std::make_tuple(0, 0, c.dx, c.dy));
  }
  // A first page that is a redirect stays at the start, green, with no connection.
  auto redirectFirst = events({{"r", 1, "GET", "https://example.com/", "redirect"}});
  auto first = IsoLayout::build(redirectFirst, 1);
  // The start flag is tested before the redirect type in color(), and connections are made only
  // from the second page on.
  EXPECT_EQ(first.buildings[0].color(), NamedColor::green);
  EXPECT_TRUE(first.connections.empty());
}

// The limit counts user-perceived characters, not bytes. At 31 the label keeps 27 and adds the
// ellipsis: "example.com/" takes 12, leaving 15 letters, a to o. In the Japanese host case
// "例え.jp/" takes 6, leaving 21 of the accented letters.
TEST(IsoLayout, LabelsJoinHostAndPathAndShortenByCharacters) {
  struct Case {
    std::string url;
    std::string label;
  } cases[] = {
      {"https://example.com/", "example.com"},
      {"https://example.com", "example.com"},
      {"https://example.com/abcdefghijklmnopqr", "example.com/abcdefghijklmnopqr"},  // exactly 30
      {"https://example.com/abcdefghijklmnopqrs", "example.com/abcdefghijklmno…"},   // 31
      {"https://example.com/caf%C3%A9", "example.com/caf%C3%A9"},                    // as written
      {"https://例え.jp/ééééééééééééééééééééééééééé", "例え.jp/ééééééééééééééééééééé…"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    // NAVIGATE makes the event a page whatever its URL is; otherwise it would become a root, whose
    // label is never joined or shortened.
    auto list = events({{"p", 1, "NAVIGATE", c.url}});
    auto layout = IsoLayout::build(list, 1);
    EXPECT_EQ(layout.buildings[0].displayLabel, c.label) << c.url;
  }
}

TEST(IsoLayout, OddTimestampsKeepAStrictOrder) {
  double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  auto list = events({{"n1", nan, "NAVIGATE"}, {"p", 1, "NAVIGATE"}, {"i", inf, "GET"}, {"m", -inf, "NAVIGATE"},
                       {"n2", nan, "GET"}});
  // The sorted order is m, p, i, n1, n2: the infinities sort as ordinary numbers and the NaN times
  // come last, in list order. The pages among them are m, p and n1.
  auto layout = IsoLayout::build(list, 1);
  ASSERT_EQ(layout.buildings.size(), 3u);
  EXPECT_EQ(layout.buildings[0].id, "m");
  EXPECT_EQ(layout.buildings[1].id, "p");
  EXPECT_EQ(layout.buildings[2].id, "n1");
  // The search for the page of i stops at p, since no comparison with the NaN time of n1 is true.
  // That NaN is then also the window's end, so i, at infinity, is not before it and joins no page.
  EXPECT_TRUE(layout.buildings[1].subRequests.empty()) << "an infinite time is past the last window";
}

TEST(IsoGeometry, FloorsOrderDotsAndTiles) {
  // The pairs sit on both sides of each limit, so moving any threshold in isoFloors by one breaks
  // a row.
  std::pair<std::size_t, int> floors[] = {{0, 1}, {1, 2}, {3, 2}, {4, 3}, {10, 3}, {11, 4}, {25, 4}, {26, 5},
                                          {50, 5}, {51, 6}, {100, 6}, {101, 7}, {200, 7}, {201, 8}, {100000, 8}};
  for (auto [n, expected] : floors) EXPECT_EQ(isoFloors(n), expected) << n;

  std::vector<IsoBuilding> buildings(4);
  buildings[0].gridX = 1, buildings[0].gridY = 1;  // sum 2
  buildings[1].gridX = 0, buildings[1].gridY = 1;  // sum 1
  buildings[2].gridX = 2, buildings[2].gridY = 0;  // sum 2, after the first
  buildings[3].gridX = -1, buildings[3].gridY = 1;  // sum 0
  // Buildings 0 and 2 tie at sum 2, and only a stable sort guarantees that 0 stays ahead of 2.
  EXPECT_EQ(paintersOrder(buildings), (std::vector<std::size_t>{3, 1, 0, 2}));

  // Dot 0 has angle 0 and radius 20, so x is 10 + 20 = 30 and y is 20 - 15 = 5.
  IsoPoint dot = particleCentre({10, 20}, 0);
  EXPECT_DOUBLE_EQ(dot.x, 30);
  EXPECT_DOUBLE_EQ(dot.y, 5);
  IsoPoint dot6 = particleCentre({0, 0}, 6);
  // Index 6 is on the second ring, 6 % 5 = 1, hence 20 + 6 = 26, while the angle keeps growing
  // with the full index.
  double r = 26, theta = 6 * 2.39996323;
  EXPECT_NEAR(dot6.x, r * std::cos(theta), 1e-9);
  EXPECT_NEAR(dot6.y, -15 + 0.5 * r * std::sin(theta), 1e-9);

  IsoProjection iso;
  IsoGridRange empty = IsoGridRange::of({});
  // Without buildings the member defaults are returned as they are; the widening by 2 is not
  // applied to them.
  EXPECT_EQ(std::tie(empty.minX, empty.maxX, empty.minY, empty.maxY), std::make_tuple(-2, 2, -2, 2));
  auto whole = visibleGridLines(empty, iso, {-1e9, -1e9, 1e9, 1e9});
  ASSERT_EQ(whole.size(), 12u) << "5 by 5 tiles: 6 lines each way";
  // The first and last line in each direction form the border, so 4 of the 12 are not inner.
  EXPECT_EQ(std::count_if(whole.begin(), whole.end(), [](const IsoGridLine& l) { return l.inner; }), 8);
  // Lines of constant gx come first, starting at the lowest. Nothing is cut here, so the ends can
  // be compared exactly.
  EXPECT_EQ(whole[0].from, iso.gridPoint(-2, -2));
  EXPECT_EQ(whole[0].to, iso.gridPoint(-2, 3));
  // A view far away from the grid sees none of it, whatever the numbers.
  EXPECT_TRUE(visibleGridLines(empty, iso, {1e300, 1e300, 2e300, 2e300}).empty());
  // Bounds close to the largest double must still leave each line whole rather than lose some to
  // overflow.
  EXPECT_EQ(visibleGridLines(empty, iso, {-1e308, -1e308, 1e308, 1e308}).size(), 12u);
}

TEST(IsoGeometry, GridLinesCoverEveryVisibleTileEdgeAndStayInTheView) {
  IsoProjection iso;
  IsoGridRange range{-30, 30, -5, 40};
  // This view shows x from about -910 to 519 and y from about 38 to 1038, which lies inside the
  // grid, so long lines really are cut at its edges.
  IsoViewTransform view{1000, 700, 137, -260, 0.7};
  IsoRect visible = view.visibleCanvas();
  auto lines = visibleGridLines(range, iso, visible);
  auto onALine = [&](IsoPoint p) {
    for (const auto& l : lines) {
      // Divided by the length, the cross product is the distance from the point to the infinite
      // line. The projection in along then checks that the point lies between the clipped ends,
      // which distance alone would not show.
      double cross = (l.to.x - l.from.x) * (p.y - l.from.y) - (l.to.y - l.from.y) * (p.x - l.from.x);
      double length = std::hypot(l.to.x - l.from.x, l.to.y - l.from.y);
      double along = ((p.x - l.from.x) * (l.to.x - l.from.x) + (p.y - l.from.y) * (l.to.y - l.from.y)) / length;
      if (std::abs(cross) / length < 1e-6 && along >= -1e-6 && along <= length + 1e-6) return true;
    }
    return false;
  };
  int checked = 0;
  for (std::int64_t gx = range.minX; gx <= range.maxX; ++gx) {
    for (std::int64_t gy = range.minY; gy <= range.maxY; ++gy) {
      // The middle of each of the tile's four edges, where it lies in the view.
      IsoPoint corners[] = {iso.gridPoint(gx, gy), iso.gridPoint(gx + 1, gy), iso.gridPoint(gx + 1, gy + 1),
                            iso.gridPoint(gx, gy + 1)};
      for (int e = 0; e < 4; ++e) {
        // The remainder joins the last corner back to the first, so the fourth edge is tested too.
        IsoPoint a = corners[e], b = corners[(e + 1) % 4], mid{(a.x + b.x) / 2, (a.y + b.y) / 2};
        if (mid.x < visible.left || mid.x > visible.right || mid.y < visible.top || mid.y > visible.bottom) continue;
        ++checked;
        EXPECT_TRUE(onALine(mid)) << gx << "," << gy << " edge " << e;
      }
    }
  }
  // Guards against an empty pass: if the view missed the grid, the loop above would skip every
  // midpoint and check nothing.
  EXPECT_GT(checked, 100);
  for (const auto& l : lines) {
    // A rectangle is convex, so both ends lying inside it means the whole line does. The margin
    // allows for rounding in the clipping.
    for (IsoPoint p : {l.from, l.to}) {
      EXPECT_GE(p.x, visible.left - 1e-6);
      EXPECT_LE(p.x, visible.right + 1e-6);
      EXPECT_GE(p.y, visible.top - 1e-6);
      EXPECT_LE(p.y, visible.bottom + 1e-6);
    }
  }
}

TEST(IsoGeometry, TransformsInvertAndClicksPickTheNearestBuilding) {
  // The zooms include both limits, 0.3 and 3.0, and the offsets include a fractional pair, so the
  // round trip is tried where scale and shift both matter.
  for (double zoom : {0.3, 1.0, 2.0, 3.0}) {
    for (auto [ox, oy] : {std::pair{0.0, 0.0}, {-250.5, 80.25}}) {
      IsoViewTransform view{1000, 700, ox, oy, zoom};
      IsoPoint p{123.5, -47.25};
      IsoPoint back = view.toCanvas(view.toView(p));
      EXPECT_NEAR(back.x, p.x, 1e-9);
      EXPECT_NEAR(back.y, p.y, 1e-9);
    }
  }
  IsoProjection iso;
  std::vector<IsoBuilding> buildings(2);
  buildings[1].gridX = 1;  // grid point (60, 30); one floor: centre 7 above
  IsoPoint a{0, -7}, b{60, 23};
  // The point is 30 across and 15 down or up from both centres, about 33.5 units from each, so
  // only the index order decides.
  EXPECT_EQ(hitTest(buildings, iso, {30, 8}), std::optional<std::size_t>(0)) << "a tie goes to the earlier one";
  EXPECT_EQ(hitTest(buildings, iso, b), std::optional<std::size_t>(1));
  EXPECT_EQ(hitTest(buildings, iso, {a.x - 49.999, a.y}), std::optional<std::size_t>(0));
  // The radius itself is excluded; the 49.999 just above is the nearest case that still hits.
  EXPECT_EQ(hitTest(buildings, iso, {a.x - 50, a.y}), std::nullopt) << "50 units away is empty ground";
  // At zoom 2, 50 canvas units are 100 view points.
  IsoViewTransform zoomed{1000, 700, 0, 0, 2};
  IsoPoint view = zoomed.toView({a.x - 50, a.y});
  // The origin cancels out in the difference, leaving 50 times the zoom of 2. The hit radius is in
  // canvas units, so its reach on screen grows with the zoom.
  EXPECT_NEAR(zoomed.toView(a).x - view.x, 100, 1e-9);
}

TEST(IsoFlowState, TabsSelectionNavigationPinsAndGestures) {
  auto list = events({{"a", 1, "NAVIGATE", "https://a.test/", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7},
                      {"b", 2, "NAVIGATE", "https://b.test/", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3},
                      {"c", 3, "NAVIGATE", "https://c.test/", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 7},
                      {"d", 4, "NAVIGATE", "https://d.test/", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 12},
                      {"e", 5, "NAVIGATE", "https://e.test/", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                       std::nullopt}});
  IsoFlowState state(list);
  // The ids come back in ascending order, not in the order 7, 3, 12 of the events, and event e
  // without a tab adds none.
  EXPECT_EQ(state.tabIds(), (std::vector<std::int64_t>{3, 7, 12}));
  // Before any tab is chosen, the first id in that sorted list is used, and its layout holds only
  // b.
  EXPECT_EQ(state.effectiveTab(), 3);
  ASSERT_EQ(state.layout().buildings.size(), 1u);

  state.selectTab(7);
  ASSERT_EQ(state.layout().buildings.size(), 2u);
  state.navigate(IsoFlowState::NavDirection::down);
  EXPECT_EQ(state.selectedBuilding(), "a") << "nothing selected: the first";
  state.navigate(IsoFlowState::NavDirection::left);
  EXPECT_EQ(state.selectedBuilding(), "c") << "left on the first wraps to the last";
  state.navigate(IsoFlowState::NavDirection::right);
  EXPECT_EQ(state.selectedBuilding(), "a") << "right on the last wraps to the first";

  // Another tab without that page: no detail, and an arrow selects its first page.
  state.navigate(IsoFlowState::NavDirection::up);
  // The up arrow has just moved the selection from a to c, the other page of tab 7.
  state.selectTab(12);
  EXPECT_EQ(state.selectedInLayout(), nullptr);
  EXPECT_EQ(state.selectedBuilding(), "c") << "the selection itself stays";
  state.selectTab(7);
  // Because the selection was kept while tab 12 was shown, returning to tab 7 finds c again.
  ASSERT_NE(state.selectedInLayout(), nullptr);
  state.selectTab(12);
  state.navigate(IsoFlowState::NavDirection::up);
  // The selected c is not in this tab's layout, so the arrow starts afresh at its first page
  // instead of stepping from c.
  EXPECT_EQ(state.selectedBuilding(), "d");
  state.navigate(IsoFlowState::NavDirection::up);
  EXPECT_EQ(state.selectedBuilding(), "d") << "one page stays selected";

  const IsoBuilding& page = state.layout().buildings[0];
  // Pinning returns the page's URL and unpinning returns nothing, so the result tells the caller
  // which of the two happened.
  EXPECT_EQ(state.togglePin(page), std::optional<std::string>("https://d.test/"));
  EXPECT_TRUE(state.pinnedBuildings().count("d"));
  EXPECT_EQ(state.togglePin(page), std::nullopt);
  EXPECT_FALSE(state.pinnedBuildings().count("d"));

  // Gestures report totals since they began, so updates never compound.
  state.beginDrag();
  for (double t : {5.0, 10.0, 15.0}) state.dragChanged(t, -t);
  // The last total counts alone: adding the three updates would give 30.
  EXPECT_EQ(state.offsetX(), 15);
  EXPECT_EQ(state.offsetY(), -15);
  state.beginPinch();
  for (double m : {1.5, 2.0}) state.pinchChanged(m);
  // Measured from the starting zoom of 1, the result is 2.0; applying 1.5 and then 2.0 on top of
  // each other would give 3.0.
  EXPECT_DOUBLE_EQ(state.zoom(), 2.0);
  for (int i = 0; i < 50; ++i) state.wheelZoom(1);
  // Far more steps than needed, to show that the zoom settles exactly on the limit and does not
  // drift past it.
  EXPECT_DOUBLE_EQ(state.zoom(), kMaximumZoom);
  for (int i = 0; i < 50; ++i) state.wheelZoom(-1);
  EXPECT_DOUBLE_EQ(state.zoom(), kMinimumZoom);
  state.beginPinch();
  state.pinchChanged(std::numeric_limits<double>::quiet_NaN());
  state.dragChanged(std::numeric_limits<double>::infinity(), 0);
  // Neither the NaN magnification nor the infinite drag may change the view: zoom stays at 0.3 and
  // the offset at 15.
  EXPECT_DOUBLE_EQ(state.zoom(), kMinimumZoom);
  EXPECT_EQ(state.offsetX(), 15);
  state.setSelectedBuilding("d");
  state.resetView();
  EXPECT_EQ(state.zoom(), 1);
  EXPECT_EQ(state.offsetX(), 0);
  // Resetting affects the zoom and offsets, not the selection.
  EXPECT_EQ(state.selectedBuilding(), "d");

  IsoFlowState nothing({});
  EXPECT_TRUE(nothing.tabIds().empty());
  EXPECT_EQ(nothing.effectiveTab(), std::nullopt);
  // With no tabs there is no first page to fall back on, so an arrow must leave the selection
  // empty.
  nothing.navigate(IsoFlowState::NavDirection::right);
  EXPECT_EQ(nothing.selectedBuilding(), std::nullopt);
}

}  // namespace
}  // namespace halcyte
