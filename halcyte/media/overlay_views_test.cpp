/*
 * Checks the overlay widgets one by one and then the layer that places them. The fixture's
 * executor supplies both the timers and the wall clock, so time passes only when a test calls
 * advance(), and ticks and repaint counts come out the same on each run. Sizes are checked against
 * the font size or the picture height, not against rendered pixels.
 */
#include <gtest/gtest.h>

#include <QDateTime>
#include <QTimeZone>

#include "halcyte/media/city_time_box.h"
#include "halcyte/media/effect_overlay_layer.h"
#include "halcyte/media/face_swap_banner.h"
#include "halcyte/media/name_badge.h"
#include "testing/fake_main_executor.h"

namespace halcyte {
namespace {

using namespace std::chrono;

// 2026-03-10 00:05 UTC: 9:05 in Tokyo.
const system_clock::time_point kMorningInTokyo = system_clock::from_time_t(1773101100);

// A wall clock that moves with the fake executor's virtual time.
class OverlayViewsTest : public ::testing::Test {
 protected:
  CityTimeBox::WallClock wallClock(system_clock::time_point start) {
    // Remembers the executor's time at creation, so the clock reads `start` at first and then
    // moves with advance(). The lambda uses the fixture's executor and must not outlive it.
    auto origin = main.now();
    return [this, start, origin] { return start + duration_cast<system_clock::duration>(main.now() - origin); };
  }
  testing::FakeMainExecutor main;
};

TEST_F(OverlayViewsTest, TimeIsTheZonesLocalTimeOrTheSystemsForUnknownZones) {
  EXPECT_EQ(CityTimeBox::formatTime(kMorningInTokyo, "Asia/Tokyo"), "9:05");
  // Twelve hours later tells a 24-hour clock from a 12-hour one.
  EXPECT_EQ(CityTimeBox::formatTime(kMorningInTokyo + hours(12), "Asia/Tokyo"), "21:05");
  // Daylight saving time has begun in New York by this date, so it is four hours behind UTC, on
  // the evening before.
  EXPECT_EQ(CityTimeBox::formatTime(kMorningInTokyo, "America/New_York"), "20:05");
  // Worked out at run time, so the test passes whatever zone the machine is set to.
  const std::string local =
      QDateTime::fromSecsSinceEpoch(1773101100).toLocalTime().toString("H:mm").toStdString();
  EXPECT_EQ(CityTimeBox::formatTime(kMorningInTokyo, "Mars/Olympus"), local);
  EXPECT_EQ(CityTimeBox::formatTime(kMorningInTokyo, ""), local);
}

TEST_F(OverlayViewsTest, ClockTicksEverySecondWhileShownAndFollowsAZoneChangeAtOnce) {
  CityTimeBox box(main, wallClock(kMorningInTokyo));
  box.setContent("Tokyo", "Asia/Tokyo", 20, "Helvetica Neue");
  EXPECT_EQ(box.currentTime(), "");  // nothing before it is shown
  box.show();
  EXPECT_EQ(box.currentTime(), "9:05");
  main.advance(seconds(60));
  EXPECT_EQ(box.currentTime(), "9:06");
  box.setContent("Tokyo", "Europe/London", 20, "Helvetica Neue");
  // London is still on UTC in early March: 00:05 plus the minute advanced above.
  EXPECT_EQ(box.currentTime(), "0:06");  // not at the next tick
  box.hide();
  EXPECT_FALSE(box.clockRunning());
  // The executor is shared with the box, so a count of 0 shows that hiding left no timer behind.
  EXPECT_EQ(main.activeTimerCount(), 0u);

  // Every size follows f: rows at least 4 f wide.
  box.setContent("", "", 20, "Helvetica Neue");
  // 4 x 20 = 80, even with no city name to measure.
  EXPECT_NEAR(box.boxSize().width(), 80, 0.01);
}

TEST_F(OverlayViewsTest, NameBadgeLeavesOutEmptyRows) {
  NameBadge both, nameOnly, titleOnly, none;
  both.setContent("Ada Lovelace", "Analyst", 20, "Helvetica Neue");
  nameOnly.setContent("Ada Lovelace", "", 20, "Helvetica Neue");
  titleOnly.setContent("", "Analyst", 20, "Helvetica Neue");
  none.setContent("", "", 20, "Helvetica Neue");
  EXPECT_NEAR(both.badgeSize().height(), nameOnly.badgeSize().height() + titleOnly.badgeSize().height(), 0.01);
  // The title uses 0.7 of the font size and less vertical padding, so its row is lower.
  EXPECT_GT(nameOnly.badgeSize().height(), titleOnly.badgeSize().height());
  EXPECT_TRUE(none.badgeSize().isEmpty());
  NameBadge shortName;
  shortName.setContent("A", "", 20, "Helvetica Neue");
  EXPECT_NEAR(shortName.badgeSize().width(), 80, 0.01);  // the 4 f minimum
}

TEST_F(OverlayViewsTest, BannerScrollsSixtyPixelsASecondAndRepaintsAtMostThirtyTimes) {
  const double copy = 500;
  const double t = 1000.25;
  // The text moves left, so the earlier offset is the larger one. The difference is 60, or 60 -
  // 500 = -440 if the text wrapped in between; adding one copy and taking the remainder gives 60
  // in both cases.
  const double moved = FaceSwapBanner::textOffset(t, copy) - FaceSwapBanner::textOffset(t + 1, copy);
  EXPECT_NEAR(std::fmod(moved + copy, copy), 60, 1e-6);
  // The offset stays in (-copy, 0], so the first copy starts at or just left of the edge.
  for (double s : {0.0, 3.3, 123456.7}) {
    double x = FaceSwapBanner::textOffset(s, copy);
    EXPECT_LE(x, 0);
    EXPECT_GT(x, -copy);
  }

  FaceSwapBanner banner(main, wallClock(kMorningInTokyo));
  banner.resize(400, 300);
  banner.setContent(18, 10, EffectOverlayLayer::kDisclaimer);
  banner.show();
  main.advance(seconds(1));
  EXPECT_LE(banner.redrawsRequested(), 30);
  // The lower bound allows for one frame falling just outside the second.
  EXPECT_GE(banner.redrawsRequested(), 29);
  banner.hide();
  main.advance(seconds(1));
  // The count covers both seconds, so it shows that a hidden banner no longer asks for repaints.
  EXPECT_LE(banner.redrawsRequested(), 30);
}

TEST_F(OverlayViewsTest, LayerPlacesOverlaysFromThePictureHeight) {
  EXPECT_EQ(EffectOverlayLayer::fontSizeFor(100, 4.5), 8);  // the minimum, not 4.5
  // 4.5 % of 480 is 21.6, above the minimum of 8 and so unchanged.
  EXPECT_NEAR(EffectOverlayLayer::fontSizeFor(480, 4.5), 21.6, 1e-9);

  EffectOverlayLayer layer(EffectOverlayLayer::Rendition::editor, main, wallClock(kMorningInTokyo));
  layer.resize(640, 480);
  layer.show();
  WebcamEffects effects;
  effects.displayName = "Ada";
  effects.timeZoneIdentifier = "Asia/Tokyo";
  layer.setEffects(effects);
  EXPECT_TRUE(layer.cityTimeBox()->isHidden());  // a zone without a city shows no box
  // Taken before the banner appears, as the reference for how far the badge is raised below.
  const int normalBottom = layer.nameBadge()->geometry().bottom();

  effects.cityName = "Tokyo";
  effects.faceSwapEnabled = true;
  effects.faceSwapImageData = std::string();  // present, even empty
  layer.setEffects(effects);
  EXPECT_FALSE(layer.cityTimeBox()->isHidden());
  EXPECT_FALSE(layer.banner()->isHidden());
  EXPECT_NEAR(layer.banner()->ribbonHeight(), 0.06 * 480, 1e-9);
  // Widget geometry is in whole pixels, so the rise of 28.8 may be off by up to one.
  EXPECT_NEAR(normalBottom - layer.nameBadge()->geometry().bottom(), 0.06 * 480, 1.01);  // raised above the banner

  // Mirrored, the badge stands at the other side.
  const QRect unmirrored = layer.nameBadge()->geometry();
  layer.setMirrored(true);
  // QRect::right() is the last column inside, left + width - 1, hence the extra 1.
  EXPECT_EQ(layer.nameBadge()->geometry().left(), 640 - unmirrored.right() - 1);

  // The media preview's rendition has no city box and no logo, but the badge.
  EffectOverlayLayer preview(EffectOverlayLayer::Rendition::mediaPreview, main, wallClock(kMorningInTokyo));
  // The effects still hold the city, the name and the face swap, so what is missing here is due to
  // the rendition alone.
  preview.resize(640, 480);
  preview.setEffects(effects);
  EXPECT_TRUE(preview.cityTimeBox()->isHidden());
  EXPECT_TRUE(preview.faceSwapBadgeRect().has_value());
  EXPECT_FALSE(preview.logoRect().has_value());
}

}  // namespace
}  // namespace halcyte
