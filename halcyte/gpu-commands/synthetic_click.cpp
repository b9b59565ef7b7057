/*
 * Finds the widget to click and delivers a left click to it as three Qt mouse events. They are
 * sent synchronously, so each handler has finished before the next event is built.
 */
#include "halcyte/gpu-commands/synthetic_click.h"

#include <QCoreApplication>
#include <QLayout>
#include <QMouseEvent>
#include <chrono>

namespace halcyte {

namespace {

void sendMouse(QWidget& target, QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons held,
               ulong timestamp) {
  QMouseEvent event(type, at, target.mapTo(target.window(), at), target.mapToGlobal(at), button, held,
                    Qt::NoModifier);
  event.setTimestamp(timestamp);
  QCoreApplication::sendEvent(&target, &event);
}

}  // namespace

ulong uptimeMilliseconds(MainExecutor& executor) {
  return static_cast<ulong>(
      std::chrono::duration_cast<std::chrono::milliseconds>(executor.now().time_since_epoch()).count());
}

ClickTarget clickTarget(QWidget& content) {
  if (content.layout()) content.layout()->activate();
  QWidget* widget = content.childAt(content.rect().center());
  if (!widget) widget = &content;
  QRectF visible = widget->visibleRegion().boundingRect();
  // A widget with nothing visible, such as one not yet shown, would give an empty rectangle with
  // no usable point, so its full bounds are used.
  if (visible.isEmpty()) visible = widget->rect();
  return {widget, visible};
}

void sendClick(const QPointer<QWidget>& target, QPointF at, ulong timestamp) {
  if (target) sendMouse(*target, QEvent::MouseMove, at, Qt::NoButton, Qt::NoButton, timestamp);
  if (target) sendMouse(*target, QEvent::MouseButtonPress, at, Qt::LeftButton, Qt::LeftButton, timestamp);
  // Qt reports the buttons held after the event, so a release names the left button but holds
  // none.
  if (target) sendMouse(*target, QEvent::MouseButtonRelease, at, Qt::LeftButton, Qt::NoButton, timestamp);
}

}  // namespace halcyte
