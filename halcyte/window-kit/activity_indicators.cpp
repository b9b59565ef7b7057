/*
 * Draws two small animations, a ring of fading spokes and a breathing dot. Each frame is computed
 * from BrandClock::now(), and the 16 ms timers only request repaints, so late or merged ticks skip
 * frames without slowing the motion. The timers run between show and hide events.
 */
#include "halcyte/window-kit/activity_indicators.h"

#include <QEasingCurve>
#include <QPainter>
#include <cmath>

#include "halcyte/window-kit/brand_clock.h"

namespace halcyte {

MiniSpinner::MiniSpinner(QWidget* parent) : QWidget(parent) {
  setFixedSize(sizeHint());
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

void MiniSpinner::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  constexpr int spokes = 12;
  double turn = BrandClock::now();
  int lead = static_cast<int>(std::floor((turn - std::floor(turn)) * spokes));
  QPointF centre = QRectF(rect()).center();
  double outer = std::min(width(), height()) / 2.0, inner = outer * 0.45;
  QColor colour = palette().color(QPalette::WindowText);
  for (int i = 0; i < spokes; ++i) {
    // Adding spokes keeps the remainder non-negative: with lead 1 and i 4, the age is 9 rather
    // than -3. Opacity then falls evenly from 0.85 at age 0 to 0.25 at age 11.
    int age = (lead - i + spokes) % spokes;  // 0: the newest spoke
    colour.setAlphaF(static_cast<float>(0.85 - 0.6 * age / (spokes - 1)));
    QPen pen(colour, outer * 0.22, Qt::SolidLine, Qt::RoundCap);
    painter.setPen(pen);
    double angle = 2 * M_PI * i / spokes - M_PI / 2;
    // The outer end stops half a pen width short so the round cap stays within the radius.
    painter.drawLine(centre + QPointF(std::cos(angle), std::sin(angle)) * inner,
                     centre + QPointF(std::cos(angle), std::sin(angle)) * (outer - pen.widthF() / 2));
  }
}

void MiniSpinner::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  timer_.start();
}

void MiniSpinner::hideEvent(QHideEvent* event) {
  timer_.stop();
  QWidget::hideEvent(event);
}

PulsingDot::PulsingDot(QWidget* parent) : QWidget(parent) {
  setFixedSize(8, 8);
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timer_.setInterval(16);
  connect(&timer_, &QTimer::timeout, this, qOverload<>(&QWidget::update));
}

// Clamping matters because fmod keeps a negative sign. At 1.35 elapsed, cycle / half is 1.5, so
// towardsOn is 0.5 on the way back and the scale is 0.8, midway between 0.6 and 1.
double PulsingDot::scaleAt(double elapsed) {
  constexpr double half = 0.9;
  double cycle = std::fmod(std::max(elapsed, 0.0), 2 * half);
  double towardsOn = cycle < half ? cycle / half : 2 - cycle / half;  // reverses each time
  return 0.6 + 0.4 * QEasingCurve(QEasingCurve::InOutSine).valueForProgress(towardsOn);
}

void PulsingDot::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  double scale = scaleAt(BrandClock::now() - shownAt_);
  painter.setOpacity(scale);
  painter.setPen(Qt::NoPen);
  painter.setBrush(Qt::white);
  QPointF centre = QRectF(rect()).center();
  painter.drawEllipse(centre, 4 * scale, 4 * scale);
}

void PulsingDot::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  // Restarts the phase, so each showing begins at the smallest, faintest dot.
  shownAt_ = BrandClock::now();
  timer_.start();
}

void PulsingDot::hideEvent(QHideEvent* event) {
  timer_.stop();
  QWidget::hideEvent(event);
}

}  // namespace halcyte
