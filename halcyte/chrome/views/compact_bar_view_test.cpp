/*
 * Checks the whole compact bar inside its toolbar: layout, buttons, share menu, pills, profile
 * chip and, last, its rendered look. Each test shows the chrome in a bare window, changes the
 * model or the window size, calls settle() where the result depends on queued work or layout, and
 * reads the widgets through bar(). The expected pill widths come from apportionRow(), so layout
 * and rule are held to the same numbers. The golden tests draw the bar in both schemes and compare
 * it with stored images.
 */
#include "halcyte/chrome/views/native_compact_bar_view.h"

#include <QApplication>
#include <QClipboard>
#include <QMenu>
#include <QToolBar>

#include "halcyte/chrome/row_rule.h"
#include "halcyte/chrome/views/active_tab_pill.h"
#include "halcyte/chrome/views/chrome_view_test_support.h"
#include "halcyte/chrome/views/inactive_tab_pill.h"
#include "halcyte/chrome/views/profile_chip.h"
#include "halcyte/chrome/views/symbol_button.h"
#include "halcyte/chrome/views/tab_drag_handle_view.h"
#include "halcyte/window-kit/shot_look.h"
#include "testing/golden_image.h"

namespace halcyte::testing {
namespace {

// Makes tabs t0, t1 and so on, with the one at index `active` marked active. An index outside the
// range, such as -1, marks none.
std::vector<TabInfo> tabs(int count, int active) {
  std::vector<TabInfo> list;
  for (int i = 0; i < count; ++i) {
    list.push_back(makeTab("t" + std::to_string(i), "Page " + std::to_string(i), "https://site" + std::to_string(i) + ".test/",
                           i == active));
  }
  return list;
}

class CompactBarTest : public ChromeFixture {};

TEST_F(CompactBarTest, ToolbarHostsOneFixedItemThatStretches) {
  show(700);
  QToolBar& toolbar = chrome->toolbar();
  EXPECT_EQ(toolbar.objectName(), "io.halcyte.nativeTabs");
  EXPECT_FALSE(toolbar.isMovable());
  EXPECT_FALSE(toolbar.isFloatable());
  EXPECT_EQ(toolbar.contextMenuPolicy(), Qt::PreventContextMenu);
  ASSERT_EQ(toolbar.actions().size(), 1);
  EXPECT_EQ(chrome->item().objectName(), "io.halcyte.nativeTabs.compactBar");
  EXPECT_EQ(chrome->item().height(), 30);
  int narrow = chrome->item().width();
  window->resize(1200, 60);
  settle();
  EXPECT_GT(chrome->item().width(), narrow);
  // Narrower than the item may become, so its width has to stop at 320 or above instead of
  // following the window.
  window->resize(200, 60);
  settle();
  EXPECT_GE(chrome->item().width(), 320);
}

TEST_F(CompactBarTest, PillsFollowTheRowRuleAndTheStripStaysCentred) {
  show(1000);
  struct Case {
    int count;
    int width;
  };
  // The order matters: the checks after the loop use the bar as the last case, 30 tabs at 900,
  // leaves it.
  for (auto c : std::vector<Case>{{1, 1000}, {3, 1000}, {8, 1000}, {30, 900}}) {
    window->resize(c.width, 60);
    model->setTabs(tabs(c.count, 0));
    settle();
    QWidget& strip = bar().tabStrip();
    // The strip is centred: the two spacers are equal (within rounding).
    int left = strip.geometry().left() - bar().leadingFrame().geometry().right();
    int right = bar().trailingFrame().geometry().left() - strip.geometry().right();
    EXPECT_NEAR(left, right, 2) << c.count;
    // Both side frames take the same width although their contents differ, which is what keeps the
    // strip in the middle.
    EXPECT_EQ(bar().leadingFrame().width(), bar().trailingFrame().width());
    // The pills take the row rule's widths for the strip's inner width.
    std::vector<RowChild> children;
    for (const auto& tab : model->tabs()) {
      // The first two numbers are the least and greatest width: 100 to 320 for the active pill, 36
      // to 240 for the others.
      children.push_back(tab.active ? RowChild{100, 320, 2} : RowChild{36, 240, 1});
    }
    // The strip is 4 wide even without tabs, so that much is taken off before the rest is shared
    // among the pills.
    auto expected = apportionRow(children, 1, strip.width() - 4);
    for (std::size_t i = 0; i < model->tabs().size(); ++i) {
      QWidget* pill = bar().pill(model->tabs()[i].id);
      ASSERT_NE(pill, nullptr);
      // Widgets have whole-number widths, so each pill may differ from the rule by rounding.
      EXPECT_NEAR(pill->width(), expected[i], 1.5) << c.count << " #" << i;
    }
  }
  // Many tabs: the inactive pills shrink to 36 and show their favicon alone.
  auto* inactive = dynamic_cast<InactiveTabPill*>(bar().pill("t5"));
  ASSERT_NE(inactive, nullptr);
  EXPECT_EQ(inactive->width(), 36);
  EXPECT_FALSE(inactive->showsTitle());
}

TEST_F(CompactBarTest, ButtonsFollowTheTabs) {
  std::vector<std::string> backs;
  int newTabs = 0;
  model->setOnBack([&](const std::string& id) { backs.push_back(id); });
  model->setOnNewTab([&] { ++newTabs; });
  show();
  // No tabs: a 4 × 4 capsule; Back, Forward and Share off; New tab on.
  EXPECT_EQ(bar().tabStrip().size(), QSize(4, 4));
  EXPECT_FALSE(bar().backButton().isEnabled());
  EXPECT_FALSE(bar().forwardButton().isEnabled());
  EXPECT_FALSE(bar().shareButton().isEnabled());
  bar().newTabButton().click();
  EXPECT_EQ(newTabs, 1);

  // Tabs, none active: Back enabled but does nothing, Share off.
  auto list = tabs(2, -1);
  model->setTabs(list);  // the model repairs: the first becomes active
  // No tab has this id, so every pill becomes an inactive one, as the loop below confirms.
  model->markActiveLocally("none");
  settle();
  EXPECT_TRUE(bar().backButton().isEnabled());
  EXPECT_FALSE(bar().shareButton().isEnabled());
  bar().backButton().click();
  // The button is enabled because there are tabs, but without an active one there is no id to pass
  // on.
  EXPECT_TRUE(backs.empty());
  for (const auto& tab : model->tabs()) EXPECT_NE(dynamic_cast<InactiveTabPill*>(bar().pill(tab.id)), nullptr);

  model->markActiveLocally("t1");
  settle();
  bar().backButton().click();
  EXPECT_EQ(backs, std::vector<std::string>{"t1"});
  EXPECT_TRUE(bar().shareButton().isEnabled());
  EXPECT_NE(dynamic_cast<ActiveTabPill*>(bar().pill("t1")), nullptr);
  EXPECT_TRUE(bar().backButton().toolTip().startsWith("Back (")) << bar().backButton().toolTip().toStdString();
  // The keys are named in the desktop's notation, without the Mac command sign (U+2318).
  EXPECT_FALSE(bar().backButton().toolTip().contains(QChar(0x2318)));
}

TEST_F(CompactBarTest, ShareOffersTheActiveURLOrBlank) {
  show();
  for (auto [url, offered] : std::vector<std::pair<std::string, QString>>{
           {"https://a.test/x?y=1", "https://a.test/x?y=1"}, {"not a url", "about:blank"}}) {
    model->setTabs({makeTab("a", "A", url, true)});
    settle();
    EXPECT_EQ(bar().shareURL(), offered);
  }
  ASSERT_EQ(bar().shareMenu().actions().size(), 2);
  EXPECT_EQ(bar().shareMenu().actions()[0]->text(), "Copy Link");
  EXPECT_EQ(bar().shareMenu().actions()[1]->text(), "Email Link…");
  // The loop's last tab, with text that is not a URL, is still shown, so the link copied is
  // about:blank.
  bar().shareMenu().actions()[0]->trigger();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), "about:blank");
  // An empty address differs from an unusable one: here sharing is switched off, where the other
  // offers about:blank.
  model->setTabs({makeTab("a", "A", "", true)});
  settle();
  EXPECT_FALSE(bar().shareButton().isEnabled());
}

TEST_F(CompactBarTest, AnUnchangedReportRepaintsNothing) {
  show();
  model->setTabs(tabs(4, 1));
  settle();
  // Returning false lets each event go on to its widget, so counting does not change what is
  // drawn. Qt drops the filter by itself when the counter is destroyed, which happens before the
  // window goes.
  struct PaintCounter : QObject {
    int paints = 0;
    bool eventFilter(QObject*, QEvent* event) override {
      if (event->type() == QEvent::Paint) ++paints;
      return false;
    }
  } counter;
  // Gathered once the pills exist, since a widget created later would have no filter and its
  // paints would go uncounted.
  std::vector<QWidget*> watched = {&bar(), &bar().tabStrip()};
  for (auto* child : bar().findChildren<QWidget*>()) watched.push_back(child);
  for (auto* widget : watched) widget->installEventFilter(&counter);
  // Lets paints that are still due happen before the count is set to zero.
  settle();
  counter.paints = 0;
  // A newly built list with equal contents, so the report has to be compared by value to be
  // recognised as unchanged.
  model->setTabs(tabs(4, 1));
  settle();
  EXPECT_EQ(counter.paints, 0);

  auto changed = tabs(4, 1);
  changed[2].title = "Renamed";
  QWidget* before = bar().pill("t2");
  model->setTabs(changed);
  settle();
  EXPECT_EQ(bar().pill("t2"), before) << "a pill keeps its identity across reports";
  EXPECT_GT(counter.paints, 0);
  EXPECT_EQ(dynamic_cast<InactiveTabPill*>(before)->displayTitle(), "Renamed");
}

TEST_F(CompactBarTest, TearingDimsExactlyThatPill) {
  show();
  model->setTabs(tabs(3, 0));
  settle();
  // The checks follow without settle(), so the effect has to be in place when this call returns.
  model->setTearingTabID("t2");
  for (const auto& tab : model->tabs()) {
    EXPECT_EQ(bar().pill(tab.id)->graphicsEffect() != nullptr, tab.id == "t2") << tab.id;
  }
  model->setTearingTabID(std::nullopt);
  for (const auto& tab : model->tabs()) EXPECT_EQ(bar().pill(tab.id)->graphicsEffect(), nullptr);
}

TEST_F(CompactBarTest, InactivePillTitlesAndDragHandles) {
  show();
  struct Case {
    TabInfo tab;
    QString title;
  };
  // The new-tab URL wins over a set title. Without a title the pill shows the host, then the
  // address as it stands, then "New Tab". In the last row the direction override U+202E and the
  // control character U+0007 are removed, so a title cannot reorder or break the text.
  const std::vector<Case> cases = {
      {makeTab("a", "Set title", "chrome://newtab/"), "New Tab"},
      {makeTab("a", "", "https://host.test/path"), "host.test"},
      {makeTab("a", "", "no host here"), "no host here"},
      {makeTab("a", "", ""), "New Tab"},
      {makeTab("a", "Safe\u202Etxt.exe\u0007", "https://x.test/"), "Safetxt.exe"},
  };
  for (const auto& c : cases) {
    InactiveTabPill pill(context(), c.tab);
    EXPECT_EQ(pill.displayTitle(), c.title) << c.tab.title << " " << c.tab.url;
  }
  InactiveTabPill pill(context(), makeTab("a", "A", "https://a.test/"));
  // The title needs 112 points besides the 16 set aside here: a pill 127 wide hides it and one 128
  // wide shows it.
  pill.resize(16 + 111, 24);
  EXPECT_FALSE(pill.showsTitle());
  pill.resize(16 + 112, 24);
  EXPECT_TRUE(pill.showsTitle());

  model->setTabs(tabs(3, 0));
  settle();
  EXPECT_EQ(TabDragHandleView::find(bar(), "t1"), nullptr);
  // Drag handles exist only while tear-off is on, and turning it on adds them to the pills already
  // shown.
  model->setLiquidTabsEnabled(true);
  ASSERT_NE(TabDragHandleView::find(bar(), "t1"), nullptr);
  EXPECT_EQ(TabDragHandleView::find(bar(), "t1")->parentWidget(), bar().pill("t1"));
}

TEST_F(CompactBarTest, ProfileChipComesAndGoesWithTheName) {
  show();
  EXPECT_FALSE(bar().profileChip()->isVisibleTo(&bar()));
  int before = bar().leadingFrame().width();
  model->setProfileName("A rather long profile name");
  settle();
  EXPECT_TRUE(bar().profileChip()->isVisibleTo(&bar()));
  EXPECT_GT(bar().leadingFrame().width(), before);
  // The trailing frame grows along with the chip's side, so the strip stays centred.
  EXPECT_EQ(bar().leadingFrame().width(), bar().trailingFrame().width());
  EXPECT_GE(bar().profileChip()->width(), bar().profileChip()->sizeHint().width()) << "the name is never cut";
}

// The bar as drawn, light and dark, with the pinned font.
class CompactBarGoldenTest : public ChromeFixture, public ::testing::WithParamInterface<Brand::Scheme> {};

TEST_P(CompactBarGoldenTest, Bars) {
  // Comes before show() so the widgets are built with the pinned font and scheme. Without that
  // font no image could match, so the test stops here.
  ASSERT_TRUE(applyShotLook(GetParam())) << "DejaVu Sans missing (fonts-dejavu-core)";
  const char* scheme = GetParam() == Brand::Scheme::dark ? "dark" : "light";
  model->setProfileName("Work");
  model->setProfileColor(ProfileColor::teal);
  show(900);
  struct Shot {
    const char* name;
    int count;
  };
  for (auto shot : std::vector<Shot>{{"none", 0}, {"one", 1}, {"several", 4}, {"many", 24}}) {
    auto list = tabs(shot.count, 0);
    // The favicon and the camera dot go on the second tab, which the shots with no tab or one tab
    // do not have.
    if (shot.count > 1) {
      list[1].faviconPNG = pngBytes({16, 16}, QColor(220, 80, 40));
      list[1].usingCamera = true;
    }
    model->setTabs(list);
    settle();
    QImage image = renderToImage(bar(), 2);
    EXPECT_TRUE(matchesGolden(image, QString("halcyte/chrome/views/goldens/bar-%1-%2.png").arg(shot.name, scheme)));
  }
  // The appearance is shared by the whole process, so the override is lifted for the tests that
  // follow.
  Brand::setAppearance(std::nullopt);
}

// Two schemes with four shots each make eight images, from bar-none-light.png to
// bar-many-dark.png.
INSTANTIATE_TEST_SUITE_P(Schemes, CompactBarGoldenTest, ::testing::Values(Brand::Scheme::light, Brand::Scheme::dark));

}  // namespace
}  // namespace halcyte::testing
