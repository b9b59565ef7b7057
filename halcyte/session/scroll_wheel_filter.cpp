#include "halcyte/session/scroll_wheel_filter.h"

#include <QCoreApplication>
#include <QWheelEvent>

#include "SandboxEngine/bridges/scroll_bridge.h"

namespace halcyte {

namespace {

// Qt's angle deltas count eighths of a degree.
constexpr double kAngleUnitsPerDegree = 8;

double deltaY(const QWheelEvent& event) {
  if (!event.pixelDelta().isNull()) return event.pixelDelta().y();
  return event.angleDelta().y() / kAngleUnitsPerDegree;
}

}  // namespace

ScrollWheelFilter::ScrollWheelFilter(QWidget& window, ScrollBridge& bridge)
    : window_(window.window()), bridge_(bridge) {}

ScrollWheelFilter::~ScrollWheelFilter() { stop(); }

void ScrollWheelFilter::start() {
  if (running_) return;
  QCoreApplication::instance()->installEventFilter(this);
  running_ = true;
}

void ScrollWheelFilter::stop() {
  if (!running_) return;
  if (auto* application = QCoreApplication::instance()) application->removeEventFilter(this);
  running_ = false;
}

bool ScrollWheelFilter::eventFilter(QObject* watched, QEvent* event) {
  // A platform wheel event reaches the window's QWindow first and then the
  // widget under the pointer; taking it at the widget counts it once.
  if (event->type() != QEvent::Wheel || !window_ || !watched->isWidgetType()) return false;
  if (static_cast<QWidget*>(watched)->window() != window_) return false;
  auto* wheel = static_cast<QWheelEvent*>(event);
  bridge_.handle(deltaY(*wheel));
  wheel->accept();  // consumed: no propagation to parent widgets
  return true;
}

}  // namespace halcyte
