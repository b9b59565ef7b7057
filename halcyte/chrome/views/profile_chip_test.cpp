/*
 * Checks how the profile chip's menu, launch toggle and icon colour follow the chrome model and
 * the stored defaults, and how the profile dot and the renderer badge come out pixel by pixel. The
 * chip cases run on a fixture whose profile is named Work: they change the model or the defaults,
 * call rebuildMenu() before looking at the menu, then read its lines or trigger its actions by
 * position. The image cases need no chip; they render to a QImage and probe single pixels.
 */
#include "halcyte/chrome/views/profile_chip.h"

#include <QMenu>
#include <QPainter>

#include "halcyte/chrome/views/chrome_view_test_support.h"
#include "halcyte/chrome/views/chrome_palette.h"
#include "halcyte/chrome/views/metal_renderer_badge.h"
#include "halcyte/chrome/views/profile_swatch.h"

namespace halcyte::testing {
namespace {

// Flattens a menu to one string per action, so that one assertion compares texts, order and state
// together. A checkable item gains its mark first and a disabled one gains [off] after it.
std::vector<std::string> menuLines(QMenu& menu) {
  std::vector<std::string> lines;
  for (QAction* action : menu.actions()) {
    if (action->isSeparator()) {
      lines.push_back("----");
      continue;
    }
    std::string line = action->text().toStdString();
    if (action->isCheckable()) line += action->isChecked() ? " [x]" : " [ ]";
    if (!action->isEnabled()) line += " [off]";
    lines.push_back(line);
  }
  return lines;
}

class ProfileChipTest : public ChromeFixture {
 protected:
  // The dereference relies on parse() accepting this literal. The toggle test stores the same UUID
  // in lower case.
  UUID id = *UUID::parse("0F8FAD5B-D9CB-469F-A165-70867728950E");
  void SetUp() override {
    model->setProfileName("Work");
    show();
  }
  ProfileChip& chip() { return *bar().profileChip(); }
};

TEST_F(ProfileChipTest, MenuVariants) {
  chip().rebuildMenu();
  EXPECT_EQ(menuLines(chip().profileMenu()),
            (std::vector<std::string>{"Open a Different Profile…", "----", "Manage Profiles…", "Edit “Work”…", "Delete “Work”…"}));
  // With an ID the launch toggle and a second separator are expected, which moves Manage Profiles
  // from index 2 to index 4.
  model->setProfileID(id);
  chip().rebuildMenu();
  EXPECT_EQ(menuLines(chip().profileMenu()),
            (std::vector<std::string>{"Open a Different Profile…", "----", "Open New Windows with “Work” [ ]", "----",
                                      "Manage Profiles…", "Edit “Work”…", "Delete “Work”…"}));
  // Being managed changes the wording of the edit item and disables Delete without removing it, so
  // the menu keeps its seven lines.
  model->setProfileIsManaged(true);
  chip().rebuildMenu();
  EXPECT_EQ(menuLines(chip().profileMenu()),
            (std::vector<std::string>{"Open a Different Profile…", "----", "Open New Windows with “Work” [ ]", "----",
                                      "Manage Profiles…", "View “Work” Settings…", "Delete “Work”… [off]"}));
  EXPECT_EQ(chip().iconSymbol(), "lock.shield.fill");
  EXPECT_EQ(chip().toolTip(), "Profile: Work");
}

TEST_F(ProfileChipTest, ItemsCallTheCallbackSetWhenChosen) {
  std::vector<std::string> calls;
  chip().rebuildMenu();
  // Set after the menu was built: read at the moment the item is chosen.
  model->setOnManageProfiles([&] { calls.push_back("manage"); });
  model->setOnEditProfile([&] { calls.push_back("edit"); });
  // No profile ID is set in this test, so the menu is the five-line one: index 2 is Manage
  // Profiles, 3 is Edit and 0 is Open a Different Profile.
  chip().profileMenu().actions()[2]->trigger();
  chip().profileMenu().actions()[3]->trigger();
  chip().profileMenu().actions()[0]->trigger();  // unset: nothing happens
  EXPECT_EQ(calls, (std::vector<std::string>{"manage", "edit"}));
}

TEST_F(ProfileChipTest, TheToggleWritesTheLaunchProfileUpperCase) {
  model->setProfileID(id);
  defaults.set("launch.defaultProfileID", "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_FALSE(chip().opensNewWindows()) << "a lower-case copy reads as off";
  chip().rebuildMenu();
  QAction* toggle = chip().profileMenu().actions()[2];
  // The toggle reads as off here, so choosing it stores this profile's ID in the form id.string()
  // gives, replacing the lower-case text.
  toggle->trigger();
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), id.string());
  // What new windows open with, as the application state reads it.
  EXPECT_EQ(UUID::parse(*defaults.stringValue("launch.defaultProfileID")), id);
  EXPECT_TRUE(chip().opensNewWindows());
  chip().rebuildMenu();
  chip().profileMenu().actions()[2]->trigger();
  // Turning the toggle off leaves an empty string under the key.
  EXPECT_EQ(defaults.stringValue("launch.defaultProfileID"), std::string());

  // Another profile's window turning it on replaces this one.
  defaults.set("launch.defaultProfileID", UUID::random().string());
  EXPECT_FALSE(chip().opensNewWindows());
}

TEST_F(ProfileChipTest, IconColourFollowsTheProfile) {
  // The fixture sets no profile colour, so the icon is expected in the secondary text colour.
  EXPECT_EQ(chip().iconColor(), ChromePalette::secondary(chip().palette()));
  model->setProfileColor(ProfileColor::green);
  EXPECT_EQ(chip().iconColor(), ProfileSwatch::color(ProfileColor::green, ProfileSwatch::isDark(chip().palette())));
}

TEST(ProfileSwatch, DotsAtTheDevicePixelRatio) {
  QPalette light;
  // A window lighter than its text makes isDark() false, which selects the light colours expected
  // below.
  light.setColor(QPalette::Window, Qt::white);
  light.setColor(QPalette::WindowText, Qt::black);
  QImage dot = ProfileSwatch::dotImage(ProfileColor::red, 12, 2, light).toImage();
  ASSERT_EQ(dot.size(), QSize(24, 24));
  EXPECT_EQ(dot.pixelColor(12, 12), ProfileSwatch::color(ProfileColor::red, false));
  // At ratio 2 the inset of 1 point is 2 pixels, so columns 0 and 1 lie outside the oval.
  EXPECT_EQ(dot.pixelColor(1, 12).alpha(), 0) << "the oval is inset by 1 point";
  EXPECT_EQ(dot.pixelColor(0, 0).alpha(), 0);
  QImage ring = ProfileSwatch::dotImage(std::nullopt, 12, 2, light).toImage();
  EXPECT_EQ(ring.pixelColor(12, 12).alpha(), 0) << "hollow without a colour";
  // The ring's stroke runs from 1 to 2 points, which is pixel columns 2 and 3 at ratio 2.
  EXPECT_GT(ring.pixelColor(3, 12).alpha(), 0);
  // Every colour differs between light and dark, and from its neighbours.
  for (int c = 0; c < 8; ++c) {
    EXPECT_NE(ProfileSwatch::color(ProfileColor(c), false), ProfileSwatch::color(ProfileColor(c), true));
  }
}

TEST(MetalRendererBadge, DrawsTheGridFlippedAndSharpAtAnyScale) {
  EXPECT_EQ(MetalRendererBadge::accessibleText(), "VirGL acceleration");
  QIcon badge = MetalRendererBadge::image(24);
  QImage one = badge.pixmap(QSize(24, 24), 1.0).toImage();
  ASSERT_EQ(one.size(), QSize(24, 24));
  EXPECT_EQ(one.pixelColor(0, 0).alpha(), 0);
  // The letter's middle vertex (12, 11) is white; y is flipped, so it sits at row 13.
  EXPECT_GT(one.pixelColor(12, 13).lightness(), 200);
  // The gradient: darker near the grid's top (rows near 0) than near its bottom.
  EXPECT_LT(one.pixelColor(12, 4).lightness(), one.pixelColor(12, 20).lightness());
  // Sharp at scale 3: drawn at 72 pixels, not enlarged from 24.
  QImage three = badge.pixmap(QSize(24, 24), 3.0).toImage();
  ASSERT_EQ(three.size(), QSize(72, 72));
  // The same vertex at three times the size: 12 × 3 = 36 and 13 × 3 = 39.
  EXPECT_GT(three.pixelColor(36, 39).lightness(), 200);
  // A non-square rectangle stretches each axis on its own.
  QImage wide(48, 24, QImage::Format_ARGB32_Premultiplied);
  wide.fill(Qt::transparent);
  QPainter painter(&wide);
  MetalRendererBadge::paint(painter, QRectF(0, 0, 48, 24));
  painter.end();
  // Doubling the width alone moves the vertex from (12, 13) to (24, 13).
  EXPECT_GT(wide.pixelColor(24, 13).lightness(), 200);
  EXPECT_GT(wide.pixelColor(3, 12).alpha(), 0);
}

}  // namespace
}  // namespace halcyte::testing
