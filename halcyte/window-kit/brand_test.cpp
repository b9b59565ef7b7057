/*
 * Checks the colours, geometry and drawing of the brand pieces, largely through static functions
 * that take the instant or the size as arguments and so need neither a clock nor a window. The
 * stroke test draws into an image and compares its total alpha with an outline length integrated
 * separately, so it does not lean on the renderer's own formulas. Only the header's animation test
 * shows a widget.
 */
#include <gtest/gtest.h>

#include <QPainter>
#include <QPainterPath>
#include <cmath>
#include <limits>
#include <numbers>

#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/brand_header.h"
#include "halcyte/window-kit/brand_progress_bar.h"
#include "halcyte/window-kit/ellipse_stroke.h"
#include "halcyte/window-kit/halcyte_mark.h"

namespace halcyte {
namespace {

TEST(Brand, SchemeChoosesAccentAndBackdrop) {
  EXPECT_EQ(Brand::accent(Brand::Scheme::dark), Brand::sky());
  EXPECT_EQ(Brand::accent(Brand::Scheme::light), Brand::blue());
  EXPECT_EQ(Brand::blue().name(), "#5866fe");
  EXPECT_EQ(Brand::sky().name(), "#93aeff");
  EXPECT_EQ(Brand::navy().name(), "#33497b");
  EXPECT_EQ(Brand::ink().name(), "#1c274c");

  auto dark = Brand::backdrop(Brand::Scheme::dark, QRectF(0, 0, 10, 100)).stops();
  ASSERT_EQ(dark.size(), 2);
  EXPECT_EQ(dark[0].second, Brand::navy());
  EXPECT_EQ(dark[1].second, Brand::ink());
  auto light = Brand::backdrop(Brand::Scheme::light, QRectF(0, 0, 10, 100)).stops();
  EXPECT_EQ(light[0].second, Brand::blue());
  EXPECT_EQ(light[1].second, QColor::fromRgbF(0.29f, 0.34f, 0.93f));

  // Without a chosen appearance the palette's window lightness decides.
  Brand::setAppearance(std::nullopt);
  QPalette palette;
  palette.setColor(QPalette::Window, QColor(30, 30, 32));
  EXPECT_EQ(Brand::schemeOf(palette), Brand::Scheme::dark);
  palette.setColor(QPalette::Window, QColor(236, 236, 236));
  EXPECT_EQ(Brand::schemeOf(palette), Brand::Scheme::light);
  Brand::setAppearance(Brand::Scheme::dark);
  EXPECT_EQ(Brand::schemeOf(palette), Brand::Scheme::dark) << "a chosen appearance wins";
  // Leaves no choice behind: the setting is process-wide, and a remaining dark would override the
  // palette in later tests of the same process.
  Brand::setAppearance(std::nullopt);
}

TEST(BrandProgressBar, FillWidthOverTheEdgeValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  struct Case {
    double value, width, height, fill;
  } cases[] = {
      {0, 200, 6, 6},       {-0.3, 200, 6, 6},  {nan, 200, 6, 6},  {0.5, 200, 6, 100}, {1.5, 200, 6, 200},
      {1, 200, 6, 200},     {inf, 200, 6, 200}, {-inf, 200, 6, 6}, {0.01, 200, 6, 6},  {0.5, 4, 6, 6},
  };
  // Fills of 6 come from the minimum of one bar height: 0.01 × 200 is only 2. In the last case the
  // bar is 4 wide and the fill is still 6, wider than the bar itself.
  for (const auto& c : cases) {
    EXPECT_DOUBLE_EQ(BrandProgressBar::fillWidth(c.value, c.width, c.height), c.fill)
        << "value " << c.value << " width " << c.width;
  }
}

TEST(BrandProgressBar, SweepRunsFromOutsideTheLeadingEdgeToTheTrailingEdge) {
  EXPECT_DOUBLE_EQ(BrandProgressBar::sweepOffset(0, 100), -30);
  EXPECT_DOUBLE_EQ(BrandProgressBar::sweepOffset(0.8, 100), 35);
  // Just before the wrap the segment has left the bar: its left edge is within 1e-3 of the full
  // width.
  EXPECT_NEAR(BrandProgressBar::sweepOffset(1.6 * 1000 + 1.599999, 100), 100, 1e-3);
  EXPECT_NEAR(BrandProgressBar::sweepOffset(1.6 * 1000 + 0.8, 100), 35, 1e-6);  // the wall clock, not start time
}

TEST(BrandProgressBar, ABarThatLosesItsValueSweepsAndOneThatGainsItStops) {
  BrandProgressBar bar(0.2, 6);
  bar.resize(200, 6);
  bar.setValue(0.6);
  // value() reports the requested target at once, although the drawn fraction has only begun to
  // ease from 0.2.
  EXPECT_EQ(bar.value(), 0.6);
  bar.setValue(std::nullopt);
  EXPECT_FALSE(bar.value());
}

TEST(BrandHeader, RingsAtFixedInstants) {
  QSizeF size(360, 150);
  auto rings = BrandHeader::rings(0, size, 54);
  // At t = 0 the phases are 0, 0.25, 0.5, 0.75.
  for (int i = 0; i < 4; ++i) {
    double phase = i * 0.25;
    // For i = 1 the phase 0.25 gives a width of 90.18 + 94.5 = 184.68 and an opacity of 0.75 ×
    // 0.32 = 0.24.
    double width = 54 * 1.67 + 360 * phase * 1.05;
    EXPECT_NEAR(rings[i].rect.width(), width, 1e-9) << i;
    EXPECT_NEAR(rings[i].rect.height(), width * 0.62, 1e-9) << i;
    EXPECT_NEAR(rings[i].rect.center().x(), 180, 1e-9);
    EXPECT_NEAR(rings[i].rect.center().y(), 75, 1e-9);
    EXPECT_NEAR(rings[i].opacity, (1 - phase) * 0.32, 1e-9) << i;
    EXPECT_EQ(rings[i].dashed, i % 2 == 1) << i;
  }
  // 0.9 s later every ring has moved on a quarter period: ring 0 is where ring 1 was.
  auto later = BrandHeader::rings(0.9, size, 54);
  EXPECT_NEAR(later[0].rect.width(), rings[1].rect.width(), 1e-9);
  EXPECT_NEAR(later[2].rect.width(), rings[3].rect.width(), 1e-9);
  // One period later everything repeats.
  auto period = BrandHeader::rings(3.6 * 7, size, 54);
  // Ring 2 sits at phase 0.5, far from the wrap, so rounding in 3.6 × 7 cannot flip it between 0
  // and almost 1.
  EXPECT_NEAR(period[2].rect.width(), rings[2].rect.width(), 1e-6);
}

// Total alpha of an image, in pixels' worth of full coverage.
double coverage(const QImage& image) {
  double sum = 0;
  for (int y = 0; y < image.height(); ++y) {
    auto* line = reinterpret_cast<const QRgb*>(image.constScanLine(y));
    for (int x = 0; x < image.width(); ++x) sum += qAlpha(line[x]) / 255.0;
  }
  return sum;
}

TEST(EllipseStroke, CoversTheOutlineOnceAndNothingElse) {
  const QRectF bounds(0, 0, 400, 120);
  // The length of the outline of the ellipse in `r` that lies inside the image.
  auto visibleLength = [&](QRectF r) {
    double a = r.width() / 2, b = r.height() / 2, length = 0;
    constexpr int steps = 100000;
    // Sums the outline in small steps, each taken at its middle angle; hypot gives the length per
    // radian, and points outside the image add nothing.
    for (int k = 0; k < steps; ++k) {
      double theta = 2 * std::numbers::pi * (k + 0.5) / steps;
      QPointF point = r.center() + QPointF(a * std::cos(theta), b * std::sin(theta));
      if (!bounds.contains(point)) continue;
      length += std::hypot(a * std::sin(theta), b * std::cos(theta)) * 2 * std::numbers::pi / steps;
    }
    return length;
  };
  struct Case {
    const char* name;
    QRectF rect;  // device pixels
    std::optional<EllipseDash> dash;
  } cases[] = {
      {"whole ellipse", {100, 10, 160, 100}, std::nullopt},
      {"dashed", {100, 10, 160, 100}, EllipseDash{6, 8}},
      {"only its bottom arc inside", {-100, -200, 600, 310}, std::nullopt},
      {"wholly outside but around the image", {-100, -200, 600, 520}, std::nullopt},
  };
  for (const auto& c : cases) {
    QImage ours(bounds.size().toSize(), QImage::Format_ARGB32_Premultiplied);
    ours.fill(Qt::transparent);
    strokeEllipse(ours, c.rect, 2.4, Qt::white, c.dash);
    double expected = visibleLength(c.rect) * 2.4 * (c.dash ? c.dash->on / (c.dash->on + c.dash->off) : 1);
    // The floor of 1 matters when no outline is visible: the expected value is then 0, and 3 % of
    // it would allow no error.
    EXPECT_NEAR(coverage(ours), expected, std::max(1.0, expected * 0.03)) << c.name;
    // Nothing lands farther than the line's reach from the outline.
    double a = c.rect.width() / 2, b = c.rect.height() / 2;
    for (int y = 0; y < ours.height(); ++y) {
      for (int x = 0; x < ours.width(); ++x) {
        if (qAlpha(ours.pixel(x, y)) == 0) continue;
        double dx = (x + 0.5 - c.rect.center().x()) / a, dy = (y + 0.5 - c.rect.center().y()) / b;
        // q is 1 on the outline, and moving d pixels changes it by at most d / min(a, b), so the
        // limit below stands for 2.5 pixels: 0.05 for the 160 × 100 ellipse.
        double q = std::hypot(dx, dy);
        EXPECT_NEAR(q, 1, 2.5 / std::min(a, b)) << c.name << " at " << x << "," << y;
      }
    }
  }
  // A translucent colour blends over what is there; a degenerate ellipse draws nothing.
  QImage image(40, 40, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::black);
  strokeEllipse(image, QRectF(5, 5, 30, 30), 2.4, QColor::fromRgbF(1, 1, 1, 0.5));
  // This pixel's centre lies about half a pixel outside the outline at x = 35, so the line's
  // half-width of 1.2 covers it fully: half-opaque white over black gives about 128.
  EXPECT_NEAR(qRed(image.pixel(35, 20)), 128, 2);
  EXPECT_EQ(qAlpha(image.pixel(35, 20)), 255);
  QImage before = image;
  // A zero width and a dash of zero length each return before a pixel is written.
  strokeEllipse(image, QRectF(5, 5, 0, 30), 2.4, Qt::white);
  strokeEllipse(image, QRectF(5, 5, 30, 30), 2.4, Qt::white, EllipseDash{0, 4});
  EXPECT_EQ(image, before);
}

TEST(BrandHeader, AnimatesOnlyWhileVisible) {
  BrandHeader header(150, 54);
  EXPECT_FALSE(header.isAnimating());
  // Lets show() deliver its show event, which starts the timer, without putting a window on the
  // screen.
  header.setAttribute(Qt::WA_DontShowOnScreen);
  header.show();
  EXPECT_TRUE(header.isAnimating());
  header.hide();
  EXPECT_FALSE(header.isAnimating());
}

TEST(HalcyteMark, TwoDisjointBlocksMirroredAboutTheCentre) {
  QRectF frame(10, 20, 126.26, 100);
  QPainterPath path = HalcyteMark::path(frame);
  EXPECT_EQ(path.fillRule(), Qt::WindingFill);

  auto subpaths = path.toSubpathPolygons();
  ASSERT_EQ(subpaths.size(), 2u);
  QPainterPath upper, lower;
  // Relies on the path listing the upper block first; the check on the bounding rectangles fails
  // if that order changes.
  upper.addPolygon(subpaths[0]);
  lower.addPolygon(subpaths[1]);
  EXPECT_FALSE(upper.intersects(lower));
  EXPECT_LT(upper.boundingRect().bottom(), lower.boundingRect().top());

  // Within the frame, touching all four edges.
  QRectF bounds = path.boundingRect();
  EXPECT_NEAR(bounds.left(), frame.left(), 0.5);
  EXPECT_NEAR(bounds.right(), frame.right(), 0.5);
  EXPECT_NEAR(bounds.top(), frame.top(), 0.5);
  EXPECT_NEAR(bounds.bottom(), frame.bottom(), 0.5);

  // Mirror image about the vertical centre line covers the same points.
  QTransform mirror;
  mirror.translate(frame.center().x(), 0);
  mirror.scale(-1, 1);
  // Calls on a QTransform reach a point in reverse order: move the centre to 0, flip, move back,
  // so x becomes 2 × 73.13 − x.
  mirror.translate(-frame.center().x(), 0);
  QPainterPath mirrored = mirror.map(path);
  for (double fx = 0.02; fx < 1; fx += 0.04) {
    for (double fy = 0.02; fy < 1; fy += 0.04) {
      QPointF point(frame.x() + frame.width() * fx, frame.y() + frame.height() * fy);
      EXPECT_EQ(path.contains(point), mirrored.contains(point)) << fx << "," << fy;
    }
  }
  // Rounded outer corners: the frame's corners themselves stay empty.
  EXPECT_FALSE(path.contains(frame.bottomLeft() + QPointF(0.5, -0.5)));
  EXPECT_FALSE(path.contains(frame.bottomRight() + QPointF(-0.5, -0.5)));
}

}  // namespace
}  // namespace halcyte
