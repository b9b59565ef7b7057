/*
 * Checks the starting panel by comparing its picture with a stored golden in each scheme, and by
 * reading its labels and its progress bar from the widget tree.
 */
#include "halcyte/setup/starting_panel.h"

#include <gtest/gtest.h>

#include <QLabel>

#include "halcyte/setup/widget_golden_test_support.h"
#include "halcyte/window-kit/brand_progress_bar.h"

namespace halcyte {
namespace {

using StartingPanelGolden = WidgetGoldenTest;

TEST_P(StartingPanelGolden, MatchesItsGolden) {
  StartingPanel panel;
  EXPECT_TRUE(matchesGolden(panel, "starting-panel"));
  EXPECT_EQ(panel.width(), StartingPanel::panelWidth);
}

// The generator turns the scheme into the suffix of the test's name, "light" or "dark", in place
// of a bare index.
INSTANTIATE_TEST_SUITE_P(Schemes, StartingPanelGolden, ::testing::Values(Brand::Scheme::light, Brand::Scheme::dark),
                         [](const auto& info) { return info.param == Brand::Scheme::dark ? "dark" : "light"; });

TEST(StartingPanel, TextsAndAnAlwaysIndeterminateBar) {
  StartingPanel panel;
  QStringList texts;
  for (auto* label : panel.findChildren<QLabel*>()) texts << label->text();
  // Compares the whole list, so an extra label anywhere inside the panel, or a different order,
  // fails the test.
  EXPECT_EQ(texts, QStringList({"Starting Halcyte", "Starting a fresh VM. Your browser will open in a few seconds."}));
  // No meta-object of their own, so findChildren cannot tell the brand widgets apart.
  QList<BrandProgressBar*> bars;
  for (auto* child : panel.findChildren<QWidget*>()) {
    if (auto* bar = dynamic_cast<BrandProgressBar*>(child)) bars << bar;
  }
  ASSERT_EQ(bars.size(), 1);
  // An empty value is what makes the bar indeterminate.
  EXPECT_FALSE(bars[0]->value());
  EXPECT_EQ(bars[0]->width(), 120);
}

}  // namespace
}  // namespace halcyte
