/*
 * Drives the flow graph window as a user would, with key presses, clicks, wheel and pinch events,
 * and checks the outcome in the state object and the visible widgets. One fixture trace feeds most
 * of the tests through a small helper that opens the window and records pinned URLs. Two further
 * checks read pixels: one compares the whole window with a stored image and then a single dimmed
 * colour, the other tells dashed connections from solid ones.
 */
#include "halcyte/trace-viewer/flow_graph_window.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QListView>
#include <QNativeGestureEvent>
#include <QPointingDevice>
#include <QPushButton>
#include <QTest>
#include <QToolButton>
#include <QLineEdit>
#include <QPainter>
#include <QPointer>

#include "halcyte/trace-viewer/building_detail_panel.h"
#include "halcyte/trace-viewer/iso_canvas.h"
#include "halcyte/trace-viewer/trace_palette.h"
#include "halcyte/window-kit/shot_look.h"
#include "testing/golden_image.h"

namespace halcyte {
namespace {

// Tab 3: a start page, a redirect, a POST with a JSON request, a 404 after
// it; tab 7: two pages; tab 12: one; and a request without a tab.
std::vector<TraceEvent> flowGraphFixture() {
  std::vector<TraceEvent> events;
  // Returns a reference into the vector, which the next add() may invalidate by reallocating. Each
  // reference below is therefore used up before another event is added.
  auto add = [&](std::string id, double t, std::string method, std::string url, std::int64_t tab) -> TraceEvent& {
    auto& e = events.emplace_back(std::move(id), t, std::move(method), std::move(url));
    e.tabId = tab;
    return e;
  };
  add("home", 1, "NAVIGATE", "https://shop.example/", 3).statusCode = 200;
  // Twelve requests between the first and second page of tab 3, four of each MIME type, with
  // durations rising from 0.012 to 0.144. They make up the 12 sub-requests expected of the start
  // page.
  for (int i = 0; i < 12; ++i) {
    auto& r = add("asset" + std::to_string(i), 1.1 + i * 0.01, "GET", "https://cdn.example/a" + std::to_string(i) + ".js?v=1", 3);
    r.mimeType = i % 3 == 0 ? "application/javascript" : i % 3 == 1 ? "text/css" : "image/png";
    r.statusCode = 200;
    r.duration = 0.012 * (i + 1);
  }
  auto& moved = add("moved", 2, "NAVIGATE", "https://shop.example/old-cart", 3);
  moved.navType = "link";
  moved.statusCode = 301;
  auto& cart = add("cart", 3, "POST", "https://shop.example/cart", 3);
  cart.navType = "form_submit";
  cart.statusCode = 200;
  // Comes 0.1 after the cart page on the same tab and is the single sub-request the panel test
  // counts there. Its method is in lower case on purpose of variety in the input.
  auto& api = add("api", 3.1, "put", "https://api.shop.example/cart/items", 3);
  api.mimeType = "application/json";
  add("missing", 4, "NAVIGATE", "https://shop.example/checkout/step-two/details", 3).statusCode = 404;
  add("news", 5, "NAVIGATE", "https://news.example/", 7);
  add("story", 6, "NAVIGATE", "https://news.example/story", 7).navType = "link";
  add("mail", 7, "NAVIGATE", "https://mail.example/", 12);
  events.emplace_back("stray", 8, "GET", "https://stray.example/");
  return events;
}

// Opens a window and lets it settle. The callback captures this, so a Window must stay where it
// was built.
struct Window {
  std::vector<std::string> pinnedURLs;
  // Turns null when the window deletes itself on closing, which keeps the delete in the destructor
  // harmless after that.
  QPointer<IsoFlowView> view;
  explicit Window(std::vector<TraceEvent> events = flowGraphFixture()) {
    view = showFlowGraphWindow(std::move(events), "Work", [this](const std::string& url) { pinnedURLs.push_back(url); });
    // Lets the pending show and layout events run, so sizes and visibility can be checked straight
    // away.
    QApplication::processEvents();
  }
  ~Window() { delete view.data(); }
  IsoFlowState& state() { return view->state(); }
  void key(Qt::Key key, Qt::KeyboardModifiers modifiers = {}) { QTest::keyClick(view.data(), key, modifiers); }
};

TEST(FlowGraphWindow, OpensTitledWithTheTabsAndFollowsTheTabPicker) {
  Window w;
  EXPECT_EQ(w.view->windowTitle(), QString::fromUtf8("Flow — Work"));
  EXPECT_EQ(w.view->size(), QSize(1000, 700));
  EXPECT_EQ(w.view->minimumSize(), QSize(600, 400));
  EXPECT_TRUE(w.view->testAttribute(Qt::WA_DeleteOnClose));
  // Tabs 3, 7 and 12; the request without a tab adds no button.
  ASSERT_EQ(w.view->tabButtons().size(), 3u);
  EXPECT_EQ(w.view->tabButtons()[0]->text(), "Tab 3");
  EXPECT_EQ(w.view->tabButtons()[2]->text(), "Tab 12");
  EXPECT_EQ(w.state().effectiveTab(), 3);
  // The start page, the redirect, the cart and the missing page. The other 13 events of tab 3 are
  // requests and get no building of their own.
  EXPECT_EQ(w.state().layout().buildings.size(), 4u);
  EXPECT_FALSE(w.view->detailPanel()->isVisible());

  // A selected page's panel hides on a tab without it and comes back.
  w.key(Qt::Key_Right);
  EXPECT_EQ(w.state().selectedBuilding(), "home");
  EXPECT_TRUE(w.view->detailPanel()->isVisible());
  QTest::mouseClick(w.view->tabButtons()[1], Qt::LeftButton);
  EXPECT_EQ(w.state().effectiveTab(), 7);
  EXPECT_FALSE(w.view->detailPanel()->isVisible());
  QTest::mouseClick(w.view->tabButtons()[0], Qt::LeftButton);
  EXPECT_TRUE(w.view->detailPanel()->isVisible());

  // One tab: no picker. Nothing at all: the empty text, and keys do nothing.
  Window single(std::vector<TraceEvent>{TraceEvent("only", 1, "NAVIGATE", "https://one.example/")});
  EXPECT_TRUE(single.view->tabButtons().empty());
  EXPECT_FALSE(single.view->showsEmptyText());
  Window empty(std::vector<TraceEvent>{});
  EXPECT_TRUE(empty.view->showsEmptyText());
  empty.key(Qt::Key_Down);
  EXPECT_EQ(empty.state().selectedBuilding(), std::nullopt);

  // Two windows keep their own state; closing one deletes it.
  Window other;
  // The first press selects the start page, as nothing was selected, and the second wraps round to
  // the last page.
  other.key(Qt::Key_Left);
  other.key(Qt::Key_Left);
  EXPECT_EQ(other.state().selectedBuilding(), "missing");
  EXPECT_EQ(w.state().selectedBuilding(), "home");
  other.view->close();
  // Closing only schedules the deletion. Sending the deferred deletes by hand carries it out
  // without returning to an event loop.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(other.view.isNull());
}

TEST(FlowGraphWindow, KeysGesturesAndTheResetKeepTheirTotals) {
  Window w;
  w.key(Qt::Key_Up);
  EXPECT_EQ(w.state().selectedBuilding(), "home") << "nothing selected: the first";
  w.key(Qt::Key_Up);
  EXPECT_EQ(w.state().selectedBuilding(), "missing") << "wraps to the last";
  w.key(Qt::Key_Escape);
  EXPECT_EQ(w.state().selectedBuilding(), std::nullopt);
  // A second Escape with nothing selected must change nothing.
  w.key(Qt::Key_Escape);
  EXPECT_EQ(w.state().selectedBuilding(), std::nullopt);

  // Arrows typed into the filter move its caret, not the selection.
  w.view->searchField()->setFocus();
  QTest::keyClicks(w.view->searchField(), "shop");
  QTest::keyClick(w.view->searchField(), Qt::Key_Down);
  QTest::keyClick(w.view->searchField(), Qt::Key_Left);
  EXPECT_EQ(w.state().selectedBuilding(), std::nullopt);
  EXPECT_EQ(w.state().searchText(), "shop");
  // Hands the keyboard back to the window; while the field has focus, arrow keys do not reach the
  // selection.
  w.view->setFocus();

  // A drag moves by its total; tiny moves are not a drag.
  IsoCanvas* canvas = w.view->canvas();
  QPoint start(300, 200);
  QTest::mousePress(canvas, Qt::LeftButton, {}, start);
  // Only 5 away from the press, which is still too short to count as a drag.
  QTest::mouseMove(canvas, start + QPoint(4, 3));
  EXPECT_EQ(w.state().offsetX(), 0);
  // Each move is measured from the press, so the last one gives 40 and -20. Adding the moves up
  // instead would give 100 and -50.
  for (int step = 1; step <= 4; ++step) QTest::mouseMove(canvas, start + QPoint(10 * step, -5 * step));
  QTest::mouseRelease(canvas, Qt::LeftButton, {}, start + QPoint(40, -20));
  EXPECT_EQ(w.state().offsetX(), 40);
  EXPECT_EQ(w.state().offsetY(), -20);
  EXPECT_EQ(w.state().selectedBuilding(), std::nullopt) << "a drag is no click";

  // Ctrl+wheel zooms by a factor per notch, within its limits.
  auto wheel = [&](int delta, Qt::KeyboardModifiers modifiers) {
    QWheelEvent event(QPointF(300, 200), canvas->mapToGlobal(QPointF(300, 200)), {}, QPoint(0, delta), Qt::NoButton,
                      modifiers, Qt::NoScrollPhase, false);
    QApplication::sendEvent(canvas, &event);
  };
  wheel(120, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(w.state().zoom(), IsoFlowState::kWheelZoomFactor);
  // Without Ctrl the wheel leaves the zoom as it is.
  wheel(120, {});
  EXPECT_DOUBLE_EQ(w.state().zoom(), IsoFlowState::kWheelZoomFactor);
  // Forty more notches would go well past the limit, so the zoom has to stop at 3.
  for (int i = 0; i < 40; ++i) wheel(120, Qt::ControlModifier);
  EXPECT_DOUBLE_EQ(w.state().zoom(), 3.0);

  // A touchpad pinch: each event's change compounds to the total since it began.
  auto pinch = [&](Qt::NativeGestureType type, double value) {
    QNativeGestureEvent event(type, QPointingDevice::primaryPointingDevice(), 2, QPointF(300, 200),
                              QPointF(300, 200), canvas->mapToGlobal(QPointF(300, 200)), value, QPointF());
    QApplication::sendEvent(canvas, &event);
  };
  w.state().resetView();
  pinch(Qt::BeginNativeGesture, 0);
  // The factors multiply: 1.5 × 1.2 = 1.8. Adding the changes would give 1.7.
  pinch(Qt::ZoomNativeGesture, 0.5);
  pinch(Qt::ZoomNativeGesture, 0.2);
  pinch(Qt::EndNativeGesture, 0);
  EXPECT_NEAR(w.state().zoom(), 1.8, 1e-12);
  pinch(Qt::BeginNativeGesture, 0);
  // Halves the zoom twenty times from 1.8, far below the lower limit of 0.3 where it must stop.
  for (int i = 0; i < 20; ++i) pinch(Qt::ZoomNativeGesture, -0.5);
  EXPECT_DOUBLE_EQ(w.state().zoom(), 0.3);

  // Selects the start page, so the checks after the reset also show that the reset keeps the
  // selection.
  w.key(Qt::Key_Right);
  QTest::mouseClick(w.view->resetButton(), Qt::LeftButton);
  EXPECT_EQ(w.state().zoom(), 1);
  EXPECT_EQ(w.state().offsetX(), 0);
  EXPECT_EQ(w.state().selectedBuilding(), "home");
  // Moves the zoom away from 1, so that the shortcut has something to bring back.
  w.state().pinchChanged(2);
  // A shortcut with window context fires only in the active window, and activation may arrive some
  // time after the window is shown.
  ASSERT_TRUE(QTest::qWaitForWindowActive(w.view.data()));
  QTest::keyClick(w.view.data(), Qt::Key_H, Qt::MetaModifier | Qt::ShiftModifier);
  EXPECT_EQ(w.state().zoom(), 1) << "the reset shortcut";
}

TEST(FlowGraphWindow, ClicksSelectAndThePanelDescribesAndPinsThePage) {
  Window w;
  IsoCanvas* canvas = w.view->canvas();
  // Repeats the canvas's own mapping for a fresh view with no pan and a zoom of 1. It is taken
  // before the click, while the hidden panel leaves the canvas its full height.
  IsoViewTransform view{static_cast<double>(canvas->width()), static_cast<double>(canvas->height()), 0, 0, 1};
  const auto& cart = w.state().layout().buildings[2];
  IsoPoint base = IsoCanvas::kProjection.gridPoint(cart.gridX, cart.gridY);
  // Aims at the middle of the building: y grows downwards, and with 2 floors of 14 each the point
  // lies 14 above the base.
  IsoPoint at = view.toView({base.x, base.y - 14.0 * cart.floors() / 2});
  QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(qRound(at.x), qRound(at.y)));
  ASSERT_EQ(w.state().selectedBuilding(), "cart");
  auto* panel = w.view->detailPanel();
  ASSERT_TRUE(panel->isVisible());
  EXPECT_EQ(panel->headerText(), "shop.example/cart | shop.example | 200 | POST");
  EXPECT_EQ(panel->countText(), QString::fromUtf8("1 sub-requests • 2 floors"));
  EXPECT_EQ(panel->subRequestList()->model()->rowCount(), 1);

  QTest::mouseClick(panel->pinButton(), Qt::LeftButton);
  EXPECT_TRUE(w.state().pinnedBuildings().count("cart"));
  EXPECT_EQ(panel->pinButton()->toolTip(), "Unpin this page");
  QTest::mouseClick(panel->pinButton(), Qt::LeftButton);
  EXPECT_FALSE(w.state().pinnedBuildings().count("cart"));
  EXPECT_EQ(panel->pinButton()->toolTip(), QString::fromUtf8("Pin — find in trace viewer"));
  EXPECT_EQ(w.pinnedURLs, (std::vector<std::string>{"https://shop.example/cart"})) << "the URL, once, on pinning";

  // From the cart, third in the layout, two steps left lead over the redirect to the start page.
  w.key(Qt::Key_Left);
  w.key(Qt::Key_Left);
  EXPECT_EQ(w.state().selectedBuilding(), "home");
  EXPECT_EQ(panel->headerText(), "shop.example | shop.example | 200");
  EXPECT_EQ(panel->countText(), QString::fromUtf8("12 sub-requests • 4 floors ▶ Entry point"));

  // A click on empty ground clears the selection.
  IsoPoint far = view.toView({-2000, -2000});
  // The far point lies outside the canvas, so the coordinates are raised to at least 1 to make the
  // click land in its corner.
  QTest::mouseClick(canvas, Qt::LeftButton, {}, QPoint(qRound(std::max(far.x, 1.0)), qRound(std::max(far.y, 1.0))));
  EXPECT_EQ(w.state().selectedBuilding(), std::nullopt);
}

class FlowGraphGolden : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(applyShotLook(Brand::Scheme::dark)) << "DejaVu Sans missing (fonts-dejavu-core)"; }
  // The appearance is shared by the whole program, so it is put back for the tests that run later.
  void TearDown() override { Brand::setAppearance(std::nullopt); }
};

TEST_F(FlowGraphGolden, SelectionSearchAndPinsOnTheMap) {
  Window w;
  w.key(Qt::Key_Right);
  w.key(Qt::Key_Right);  // the redirect target
  // Pins through the state and not the button, so nothing redraws by itself; the refresh() below
  // brings the window in line.
  w.state().togglePin(w.state().layout().buildings[2]);
  // The start page's URL ends at the slash and does not contain this text, so that page is dimmed,
  // which the colour check below relies on.
  w.view->searchField()->setText("SHOP.example/c");
  w.view->refresh();
  QApplication::processEvents();
  QImage shot = renderToImage(*w.view, 1);
  EXPECT_TRUE(testing::matchesGolden(shot, "halcyte/trace-viewer/goldens/flow-graph-dark.png"));

  // A dimmed page keeps its shape at 0.15 of its opacities: the start
  // page's roof is its green at 0.85 × 0.15 over the backdrop.
  const auto& home = w.state().layout().buildings[0];
  auto shape = IsoBuildingShape::of(home, IsoCanvas::kProjection);
  IsoCanvas* canvas = w.view->canvas();
  IsoViewTransform view{static_cast<double>(canvas->width()), static_cast<double>(canvas->height()), 0, 0, 1};
  // The roof's front and back corners share the middle line, so halfway between their heights is
  // well inside the roof and away from its edges.
  IsoPoint roof = view.toView({shape.frontTop.x, (shape.frontTop.y + shape.backTop.y) / 2});
  // The picture shows the whole window, so the canvas point has to be shifted by the canvas's
  // place in it.
  QPoint inWindow = canvas->mapTo(w.view.data(), QPoint(qRound(roof.x), qRound(roof.y)));
  QColor seen = shot.pixelColor(inWindow);
  QColor green = traceColor(NamedColor::green, canvas->palette()), backdrop = QColor::fromRgbF(0.08f, 0.09f, 0.12f);
  // That is 0.1275, so the pixel should be about 13 percent green and 87 percent backdrop. The
  // tolerance of 3 allows for rounding while blending.
  double a = 0.85 * 0.15;
  EXPECT_NEAR(seen.red(), backdrop.red() * (1 - a) + green.red() * a, 3);
  EXPECT_NEAR(seen.green(), backdrop.green() * (1 - a) + green.green() * a, 3);
  EXPECT_NEAR(seen.blue(), backdrop.blue() * (1 - a) + green.blue() * a, 3);
}

TEST(FlowGraphCanvas, RedirectsAreDashedAndOtherStepsSolid) {
  for (bool redirect : {true, false}) {
    QImage image(200, 120, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::black);
    {
      // Lives in a block of its own so that painting has ended before the pixels are read.
      QPainter painter(&image);
      painter.translate(20, 20);
      drawIsoConnection(painter, IsoConnection{0, 0, 2, 0, "link", redirect}, QPalette());
    }
    // Along the line (slope ½ from (20, 20) to (140, 80)), drawn and bare
    // pixels alternate only when dashed.
    int changes = 0;
    bool previous = true;
    for (int x = 24; x <= 120; ++x) {
      QColor c = image.pixelColor(x, 20 + (x - 20) / 2);
      // The image starts out black, so a channel sum above 60 means that the line covers this
      // pixel.
      bool drawn = c.red() + c.green() + c.blue() > 60;
      // The first sample only sets the starting value and cannot count as a change.
      if (x > 24 && drawn != previous) ++changes;
      previous = drawn;
    }
    if (redirect) {
      // Ten changes are at least five dashes and gaps in turn across the 97 columns sampled.
      EXPECT_GE(changes, 10) << "a dashed line";
      EXPECT_GT(image.pixelColor(23, 21).red(), image.pixelColor(23, 21).green()) << "purple";
    } else {
      EXPECT_EQ(changes, 0) << "a solid line";
      EXPECT_GT(image.pixelColor(60, 40).blue(), image.pixelColor(60, 40).red()) << "cyan";
    }
  }
}

}  // namespace
}  // namespace halcyte
