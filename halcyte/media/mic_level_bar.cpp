/*
 * Keeps two values apart: the target level, which picks the colour, and the shown width, which an
 * animation moves towards it with a repaint at each step. A new level therefore changes the colour
 * at the next paint, while the width is still on its way.
 */
#include "halcyte/media/mic_level_bar.h"

#include <QPainter>
#include <QPainterPath>
#include <algorithm>

#include "halcyte/media/overlay_drawing.h"

namespace halcyte {

MicLevelBar::MicLevelBar(QWidget* parent) : QWidget(parent) {
  setFixedHeight(6);
  setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  animation_.setDuration(50);
  animation_.setEasingCurve(QEasingCurve::Linear);
  connect(&animation_, &QVariantAnimation::valueChanged, this, [this](const QVariant& value) {
    shown_ = value.toDouble();
    update();
  });
}

QColor MicLevelBar::colorFor(float level) {
  // Both limits are strict: exactly 0.8 is still yellow.
  if (level > 0.8f) return QColor(255, 59, 48);
  if (level > 0.5f) return QColor(255, 204, 0);
  return QColor(52, 199, 89);
}

void MicLevelBar::setLevel(float level) {
  level = std::clamp(level, 0.0f, 1.0f);
  if (level == level_) return;
  level_ = level;
  animation_.stop();
  // Starts from the width on screen, not the last target, so a level arriving mid-animation causes
  // no jump.
  animation_.setStartValue(shown_);
  // QVariantAnimation needs both ends in one type, hence the cast to double.
  animation_.setEndValue(static_cast<double>(level));
  animation_.start();
}

void MicLevelBar::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF track(0, (height() - 6) / 2.0, width(), 6);
  QPainterPath trackPath;
  trackPath.addRoundedRect(track, 3, 3);
  painter.fillPath(trackPath, overlay::secondary(this, 0.2));
  if (shown_ <= 0) return;
  QPainterPath fill;
  fill.addRoundedRect(QRectF(track.left(), track.top(), track.width() * shown_, track.height()), 3, 3);
  painter.fillPath(fill, colorFor(level_));
}

}  // namespace halcyte
