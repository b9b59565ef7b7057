/*
 * Checks the coordinate flip, the preview sizes and the tear-off gesture from the press on a tab
 * to its outcome: a click, a detach, a cancel or a pass-through. The fixture gives the model three
 * tabs and records what it reports: detached tabs, activated tabs and changes of the tearing tab.
 * The gesture tests queue their moves, keys and release with script() before the press, because
 * tracking runs to its end inside one call and the test gets no turn in between.
 */
#include "halcyte/chrome/views/tab_tear_off.h"

#include <QApplication>
#include <QKeyEvent>
#include <QtTest/QTest>

#include "halcyte/chrome/views/chrome_view_test_support.h"
#include "halcyte/chrome/views/inactive_tab_pill.h"
#include "halcyte/chrome/views/tab_drag_handle_view.h"

namespace halcyte::testing {
namespace {

using Kind = TabTearOff::Outcome::Kind;

// x passes through unchanged and y is mirrored: Qt's 2000 on a screen 1080 high gives 1080 - 2000
// = -920, so a point below the primary screen turns negative and is not clamped. toQt has to undo
// toBottomLeft exactly.
TEST(ScreenCoordinates, BottomLeftAndQtMeetAtThePrimaryScreensBottom) {
  ScreenCoordinates screen{1080};
  struct Case {
    QPointF qt;
    double x, y;
  };
  for (auto c : std::vector<Case>{{{0, 0}, 0, 1080}, {{100, 1080}, 100, 0}, {{-50, 2000}, -50, -920}}) {
    auto point = screen.toBottomLeft(c.qt);
    EXPECT_EQ(point.x, c.x);
    EXPECT_EQ(point.y, c.y);
    EXPECT_EQ(screen.toQt(point), c.qt);
  }
  // A rectangle by its bottom-left origin: its top in Qt is primaryBottom - y - height.
  EXPECT_EQ(screen.toQt(NativeTabBarModel::ScreenPoint{10, 100}, QSizeF(200, 32)), QRectF(10, 948, 200, 32));
}

// Proportions are kept: 1280 by 720 is scaled by 240 / 1280 = 0.1875 to 240 by 135, while 100 by
// 100 is enlarged to 180 by 180. A zero or negative side yields no size at all.
TEST(TearOffPreview, SnapshotSizes) {
  EXPECT_EQ(TearOffPreview::snapshotSize({1280, 720}), QSize(240, 135));
  EXPECT_EQ(TearOffPreview::snapshotSize({100, 100}), QSize(180, 180));
  EXPECT_EQ(TearOffPreview::snapshotSize({0, 100}), std::nullopt);
  EXPECT_EQ(TearOffPreview::snapshotSize({100, -1}), std::nullopt);
}

class TearOffTest : public ChromeFixture {
 protected:
  std::vector<std::pair<std::string, NativeTabBarModel::ScreenPoint>> detached;
  std::vector<std::string> activated;
  // Holds the value after each change, so the end of a tear appears as nullopt.
  std::vector<std::optional<std::string>> tearing;

  void SetUp() override {
    model->setTabs({makeTab("a", "Alpha", "https://a.test/", true), makeTab("b", "", "https://b.test/x"),
                    makeTab("c", "", "about:blank")});
    model->setLiquidTabsEnabled(true);
    model->setOnDetach([this](const std::string& id, NativeTabBarModel::ScreenPoint at) { detached.emplace_back(id, at); });
    model->setOnActivate([this](const std::string& id) { activated.push_back(id); });
    model->addObserver([this](NativeTabBarModel::Property p) {
      // The notice names just the property; the new value has to be read back from the model.
      if (p == NativeTabBarModel::Property::tearingTabID) tearing.push_back(model->tearingTabID());
    });
    show();
    settle();
  }
  // Dereferences the search result unchecked, and find() answers null for an unknown tab: pass an
  // id that has a handle, after the layout has settled.
  QWidget& handle(const std::string& id) { return *TabDragHandleView::find(bar(), id); }
  TabTearOff::Outcome track(QWidget& view, const std::string& id, bool editing = false) {
    auto down = press(view, centre(view));
    return context().tearOff.track(down, id, *model, view, editing);
  }
  // Qt's y grows downwards, so this is 200 points below the centre, well past the 24 point margin
  // around the bar.
  QPointF outside(QWidget& view) { return centre(view) + QPointF(0, 200); }
};

TEST_F(TearOffTest, APressWithoutATearIsAClick) {
  QWidget& view = handle("b");
  script(view, {release(centre(view) + QPointF(2, 1))});
  EXPECT_EQ(track(view, "b").kind, Kind::click);
  // A long drag that stays in the bar zone (24 points above and below) is a click too.
  script(view, {move(centre(view) + QPointF(150, 0)), move(centre(view) + QPointF(-150, 23)), release(centre(view) + QPointF(-150, 23))});
  auto outcome = track(view, "b");
  EXPECT_EQ(outcome.kind, Kind::click);
  // A click hands the release event back to the caller along with its kind.
  ASSERT_TRUE(outcome.release);
  EXPECT_TRUE(detached.empty());
  EXPECT_TRUE(tearing.empty());
}

TEST_F(TearOffTest, TearSnapBackTearAgainAndDetachOnRelease) {
  QWidget& view = handle("b");
  // Out of the bar, back in, out again, then the release: each crossing changes the tearing tab,
  // which gives the four entries expected below.
  script(view, {move(outside(view)), move(centre(view) + QPointF(30, 0)), move(outside(view) + QPointF(40, 0)), release(outside(view) + QPointF(40, 0))});
  auto outcome = track(view, "b");
  EXPECT_EQ(outcome.kind, Kind::handled);
  EXPECT_EQ(tearing, (std::vector<std::optional<std::string>>{"b", std::nullopt, "b", std::nullopt}));
  EXPECT_EQ(context().tearOff.preview(), nullptr);
  // The first tear snapped back, so it must not count: one detach, made by the release.
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_EQ(detached[0].first, "b");
  // The model receives bottom-left coordinates, so the release point is converted before it is
  // compared.
  auto expected = ScreenCoordinates::current().toBottomLeft(outside(view) + QPointF(40, 0));
  EXPECT_DOUBLE_EQ(detached[0].second.x, expected.x);
  EXPECT_DOUBLE_EQ(detached[0].second.y, expected.y);
}

TEST_F(TearOffTest, EscapeCancelsUntilTheRelease) {
  QWidget& view = handle("b");
  // The move after Escape is again far outside the bar, and must not start a second tear while the
  // button is still down.
  script(view, {move(outside(view)), escape(), move(outside(view) + QPointF(50, 0)), release(outside(view) + QPointF(50, 0))});
  // A cancelled tear is still handled, not a click.
  EXPECT_EQ(track(view, "b").kind, Kind::handled);
  EXPECT_TRUE(detached.empty());
  EXPECT_EQ(model->tearingTabID(), std::nullopt);
}

TEST_F(TearOffTest, NoTearWithOneTabOrWithTearOffOff) {
  model->setLiquidTabsEnabled(false);
  QWidget* view = bar().pill("b");  // no handles while tear-off is off
  // The first round has three tabs with tear-off disabled, the second has it enabled with a single
  // tab. Either condition alone must turn the same drag into a click.
  for (int variant = 0; variant < 2; ++variant) {
    if (variant == 1) {
      model->setLiquidTabsEnabled(true);
      model->setTabs({makeTab("b", "", "https://b.test/x", true)});
      settle();
      view = bar().pill("b");  // now the active pill
    }
    script(*view, {move(outside(*view)), release(outside(*view))});
    EXPECT_EQ(track(*view, "b").kind, Kind::click) << variant;
  }
  EXPECT_TRUE(tearing.empty());
}

TEST_F(TearOffTest, EditingTextPassesHorizontalDragsThrough) {
  QWidget& view = handle("b");
  // No release is queued: tracking has to give up by itself and return both moves. At (3, 3) the
  // sideways and downward distances are equal, which still counts as passing through.
  script(view, {move(centre(view) + QPointF(1, 0)), move(centre(view) + QPointF(3, 3))});
  auto outcome = track(view, "b", true);
  EXPECT_EQ(outcome.kind, Kind::passThrough);
  EXPECT_EQ(outcome.moves.size(), 2u);
  // Mostly vertical: ordinary tracking, which tears.
  script(view, {move(outside(view)), release(outside(view))});
  EXPECT_EQ(track(view, "b", true).kind, Kind::handled);
  // Counts both gestures, so it also shows that the passed-through one detached nothing.
  EXPECT_EQ(detached.size(), 1u);
}

TEST_F(TearOffTest, PreviewVariants) {
  // Four bytes a pixel with no padding between rows: a row takes 1280 * 4 = 5120 bytes.
  model->setDragPreview([] { return std::optional<BGRAImage>(BGRAImage{1280, 720, 1280 * 4, std::vector<std::uint8_t>(1280 * 720 * 4, 0x80)}); });
  struct Case {
    std::string tab;
    std::optional<QSize> snapshot;
    QString label;
  };
  // Only the active tab gets the snapshot; an inactive one its label even with a preview set.
  for (const auto& c : std::vector<Case>{{"a", QSize(240, 135), ""}, {"b", std::nullopt, "https://b.test/x"}, {"c", std::nullopt, "New Tab"}}) {
    // The active tab is dragged by its pill, the inactive ones by their handles.
    QWidget& view = c.tab == "a" ? static_cast<QWidget&>(*bar().pill("a")) : handle(c.tab);
    std::optional<QSize> seenSize;
    QString seenLabel;
    bool seenSnapshot = false;
    // The preview is gone once tracking returns, so its properties are copied out from inside the
    // notification.
    auto id = model->addObserver([&](NativeTabBarModel::Property p) {
      auto* preview = context().tearOff.preview();
      if (p != NativeTabBarModel::Property::tearingTabID || preview == nullptr) return;
      seenSize = preview->size();
      seenSnapshot = preview->snapshot().has_value();
      seenLabel = preview->label();
      // The window under the pointer must not take the focus or the mouse events from the drag it
      // illustrates, and has to stay visible above other windows.
      EXPECT_TRUE(preview->testAttribute(Qt::WA_ShowWithoutActivating));
      EXPECT_TRUE(preview->windowFlags() & Qt::WindowTransparentForInput);
      EXPECT_TRUE(preview->windowFlags() & Qt::WindowStaysOnTopHint);
    });
    script(view, {move(outside(view)), release(outside(view))});
    track(view, c.tab);
    // The observer refers to locals of this loop round, so it has to go before they do.
    model->removeObserver(id);
    // Unset if no tearing notice arrived while a preview existed; stopping here keeps the
    // dereferences below valid.
    ASSERT_TRUE(seenSize) << c.tab;
    EXPECT_EQ(seenSnapshot, c.snapshot.has_value()) << c.tab;
    if (c.snapshot) {
      EXPECT_EQ(*seenSize, *c.snapshot);
    } else {
      // A label preview has a fixed size. Its text is the address when the title is empty, or "New
      // Tab" for about:blank.
      EXPECT_EQ(*seenSize, QSize(200, 32));
      EXPECT_EQ(seenLabel, c.label);
    }
  }
  // A preview without area falls back to the label.
  model->setDragPreview([] { return std::optional<BGRAImage>(BGRAImage{0, 10, 0, {}}); });
  QWidget& active = *bar().pill("a");
  // Stays false if no preview is ever seen, so a missing preview fails the test too.
  bool label = false;
  model->addObserver([&](NativeTabBarModel::Property) {
    if (auto* preview = context().tearOff.preview()) label = !preview->snapshot() && preview->label() == "Alpha";
  });
  script(active, {move(outside(active)), release(outside(active))});
  track(active, "a");
  EXPECT_TRUE(label);
}

TEST_F(TearOffTest, TheHandleActivatesOnReleaseAndIsFoundByTabID) {
  auto* found = TabDragHandleView::find(*window, "c");
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(found->tabID(), "c");
  // Queued first, because the press below goes through the widget's own handler, which does the
  // tracking.
  script(*found, {release(centre(*found))});
  QTest::mousePress(found, Qt::LeftButton, {}, found->rect().center());
  settle();
  EXPECT_EQ(activated, std::vector<std::string>{"c"});
  EXPECT_EQ(TabDragHandleView::find(*window, "missing"), nullptr);
}

}  // namespace
}  // namespace halcyte::testing
