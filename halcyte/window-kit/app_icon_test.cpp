#include <gtest/gtest.h>

#include <QString>

#include "halcyte/window-kit/app_icon.h"
#include "testing/golden_image.h"

namespace halcyte {
namespace {

// The pictures the desktop shows (installed into the icon theme) are the
// windows' own icon at each size.
TEST(AppIcon, TheIconThemesPicturesAreTheWindowsIcon) {
  for (int size : AppIcon::sizes) {
    SCOPED_TRACE(size);
    QImage image = AppIcon::render(size);
    ASSERT_EQ(image.size(), QSize(size, size));
    EXPECT_EQ(qAlpha(image.pixel(0, 0)), 0) << "the corners are rounded off";
    EXPECT_EQ(image.pixel(size * 3 / 10, size * 68 / 100), 0xffffffff) << "the mark's base is white";
    auto name = QString::number(size);
    EXPECT_TRUE(testing::matchesGolden(image, "resources/hicolor/" + name + "x" + name + "/apps/halcyte.png",
                                       {3, size / 8}));
  }
}

}  // namespace
}  // namespace halcyte
