#pragma once

// Clicks the GPU commands post into a window, as a user's would arrive:
// on the widget under the content's centre, stamped with the host's uptime.

#include <QPointF>
#include <QPointer>
#include <QRectF>
#include <QWidget>

#include "Platform/core/main_executor.h"

namespace halcyte {

// The host's uptime in milliseconds, as an event's time stamp.
ulong uptimeMilliseconds(MainExecutor& executor);

struct ClickTarget {
  QPointer<QWidget> widget;  // under the content's centre, else the content
  QRectF visible;            // its visible rectangle, in its own coordinates
};
// Lays `content` out first, so the hit test sees its current children.
ClickTarget clickTarget(QWidget& content);

// A move, a press and a release of the left button at `at` (in the target's
// coordinates); stops when an event has deleted the target.
void sendClick(const QPointer<QWidget>& target, QPointF at, ulong timestamp);

}  // namespace halcyte
