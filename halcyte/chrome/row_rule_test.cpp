#include "halcyte/chrome/row_rule.h"

#include <gtest/gtest.h>

#include <limits>

namespace halcyte {
namespace {

constexpr double kOpen = std::numeric_limits<double>::infinity();

struct RowCase {
  const char* what;
  std::vector<RowChild> children;
  double spacing;
  double width;
  std::vector<double> expected;
};

TEST(RowRule, SharesWidthByPriorityFlexibilityAndClamps) {
  const RowChild active{100, 320, 2};
  const RowChild inactive{36, 240, 1};
  const RowChild spacer{0, kOpen, 0};
  const std::vector<RowCase> cases = {
      {"one active pill takes its maximum", {active}, 1, 500, {320}},
      {"one active pill shrinks to its minimum", {active}, 1, 60, {100}},
      // 600 - 2 gaps = 598; the active pill is offered 598 - 2·36 and keeps 320;
      // the inactive pills share 278 equally.
      {"active first, inactive share the rest", {inactive, active, inactive}, 1, 600, {139, 320, 139}},
      // 300 - 2 = 298; active offered 298 - 72 = 226; inactive 36 each.
      {"tight: inactive shrink to 36, active takes the rest", {inactive, active, inactive}, 1, 300, {36, 226, 36}},
      {"too narrow: everything at its minimum", {inactive, active, inactive}, 1, 100, {36, 100, 36}},
      // The bar: groups fixed at 60 and 50, strip 40..500; 1000 - 4·6 = 976;
      // groups first (least flexible), the strip a third of 866, spacers share.
      {"the bar keeps the strip centred",
       {{60, 60, 0}, spacer, {40, 500, 0}, spacer, {50, 50, 0}},
       6,
       1000,
       {60, 866.0 / 3, 866.0 / 3, 866.0 / 3, 50}},
      {"the strip at its maximum leaves the spacers equal",
       {{60, 60, 0}, spacer, {40, 200, 0}, spacer, {50, 50, 0}},
       6,
       1000,
       {60, 333, 200, 333, 50}},
      {"no children", {}, 6, 100, {}},
  };
  for (const auto& c : cases) {
    auto widths = apportionRow(c.children, c.spacing, c.width);
    ASSERT_EQ(widths.size(), c.expected.size()) << c.what;
    for (std::size_t i = 0; i < widths.size(); ++i) EXPECT_NEAR(widths[i], c.expected[i], 1e-9) << c.what << " #" << i;
  }
}

}  // namespace
}  // namespace halcyte
