/*
 * Paints the loading fill and keeps its own repaint timer. A timeline change repaints and starts
 * the timer if movement has begun; each tick repaints and cancels the timer once the timeline
 * rests.
 */
#include "halcyte/chrome/views/tab_loading_bar.h"

#include <QPainter>
#include <QPainterPath>
#include <chrono>

#include "halcyte/chrome/views/chrome_palette.h"

namespace halcyte {

TabLoadingBar::TabLoadingBar(MainExecutor& executor, QWidget* parent)
    : QWidget(parent), executor_(executor), timeline_(executor) {
  setAttribute(Qt::WA_TransparentForMouseEvents);
  timeline_.onChange = [this] {
    update();
    if (!ticker_.active() && timeline_.isMoving()) {
      ticker_ = ScopedTimer(executor_, executor_.startRepeatingTimer(std::chrono::milliseconds(16), [this] { tick(); }));
    }
  };
}

void TabLoadingBar::tick() {
  // Repaints before the check, so the final resting state is drawn too.
  update();
  if (!timeline_.isMoving()) ticker_.cancel();
}

void TabLoadingBar::paintEvent(QPaintEvent*) {
  double opacity = timeline_.opacity();
  double progress = timeline_.progress();
  if (opacity <= 0 || progress <= 0) return;
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF all(rect());
  // Clipped to the pill's capsule; the fill grows from the leading edge.
  QPainterPath capsule;
  capsule.addRoundedRect(all, all.height() / 2, all.height() / 2);
  painter.setClipPath(capsule);
  QRectF fill = all;
  fill.setWidth(all.width() * progress);
  // moveRight keeps the width: at progress 0.3 in a 100 wide bar the fill covers 70 to 100.
  if (layoutDirection() == Qt::RightToLeft) fill.moveRight(all.right());
  painter.setOpacity(opacity);
  painter.setPen(Qt::NoPen);
  painter.setBrush(ChromePalette::withAlpha(ChromePalette::accent(palette()), 0.28));
  painter.drawRoundedRect(fill, all.height() / 2, all.height() / 2);
}

}  // namespace halcyte
