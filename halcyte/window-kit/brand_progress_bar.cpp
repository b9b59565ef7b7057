/*
 * Paints a track and a gradient fill in one of two modes, chosen by whether value_ is set. With a
 * value, an animation moves shown_ and repaints at each step. Without one, a 16 ms timer repaints
 * and the segment's place is computed from the clock, so no sweep position is stored. Showing,
 * hiding and setValue decide whether the timer runs.
 */
#include "halcyte/window-kit/brand_progress_bar.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>
#include <cmath>

#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/brand_clock.h"

namespace halcyte {
namespace {

constexpr double segmentFraction = 0.3;
constexpr double sweepSeconds = 1.6;

double clampedFraction(double value) {
  // NaN needs its own test: NaN < 0 is false, and std::min(NaN, 1.0) would return NaN.
  if (std::isnan(value) || value < 0) return 0;
  return std::min(value, 1.0);
}

QPainterPath capsule(const QRectF& rect) {
  QPainterPath path;
  double radius = std::min(rect.width(), rect.height()) / 2;
  path.addRoundedRect(rect, radius, radius);
  return path;
}

}  // namespace

BrandProgressBar::BrandProgressBar(std::optional<double> value, double height, QWidget* parent)
    : QWidget(parent), value_(value), shown_(clampedFraction(value.value_or(0))) {
  setFixedHeight(static_cast<int>(std::lround(height)));
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  easing_.setDuration(400);
  easing_.setEasingCurve(QEasingCurve::OutCubic);
  connect(&easing_, &QVariantAnimation::valueChanged, this, [this](const QVariant& fraction) {
    shown_ = fraction.toDouble();
    update();
  });
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void BrandProgressBar::setValue(std::optional<double> value) {
  bool wasDeterminate = value_.has_value();
  value_ = value;
  easing_.stop();
  if (value_ && wasDeterminate) {
    // Starts from the fraction drawn now, so a value that arrives in mid-ease causes no jump.
    easing_.setStartValue(shown_);
    easing_.setEndValue(clampedFraction(*value_));
    easing_.start();
  } else {
    // Gaining or losing a value skips the easing: a first 0.6 is drawn at once.
    shown_ = clampedFraction(value_.value_or(0));
  }
  updateTimer();
  update();
}

double BrandProgressBar::fillWidth(double value, double width, double height) {
  return std::max(height, width * clampedFraction(value));
}

double BrandProgressBar::sweepOffset(double t, double width) {
  double r = std::fmod(t, sweepSeconds);
  // fmod keeps the sign of t, so an instant before the reference date is moved up a period: -0.4
  // becomes 1.2.
  if (r < 0) r += sweepSeconds;
  double segment = segmentFraction * width;
  // At width 100, r = 0.8 gives 0.5 × 130 − 30 = 35.
  return r / sweepSeconds * (segment + width) - segment;
}

QSize BrandProgressBar::sizeHint() const { return {120, height()}; }

void BrandProgressBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF bounds = rect();
  double width = bounds.width(), height = bounds.height();

  QColor track = palette().color(QPalette::WindowText);
  track.setAlphaF(0.08f);
  QPainterPath trackPath = capsule(bounds);
  painter.fillPath(trackPath, track);

  QRectF fill;
  if (value_) {
    fill = QRectF(0, 0, fillWidth(shown_, width, height), height);
  } else {
    // The segment begins and ends its sweep beyond the bar, so it is cut to the track's rounded
    // ends.
    painter.setClipPath(trackPath);
    fill = QRectF(sweepOffset(BrandClock::now(), width), 0, segmentFraction * width, height);
  }
  QLinearGradient gradient(fill.topLeft(), fill.topRight());
  gradient.setColorAt(0, Brand::sky());
  gradient.setColorAt(1, Brand::blue());
  painter.fillPath(capsule(fill), gradient);
}

void BrandProgressBar::updateTimer() {
  if (isVisible() && !value_) {
    timer_.start();
  } else {
    timer_.stop();
  }
}

void BrandProgressBar::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  updateTimer();
}

void BrandProgressBar::hideEvent(QHideEvent* event) {
  timer_.stop();
  QWidget::hideEvent(event);
}

}  // namespace halcyte
