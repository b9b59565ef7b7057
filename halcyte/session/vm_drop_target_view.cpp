/*
 * Wraps the VM's view and reports file drags, drops and zoom gestures over it through callbacks,
 * with positions converted to guest coordinates. A drag runs from enter, which starts the
 * throttle, through moves reported at the throttle's pace, to a leave or a drop. Callbacks may be
 * unset.
 */
#include "halcyte/session/vm_drop_target_view.h"

#include <QDragEnterEvent>
#include <QMimeData>
#include <QNativeGestureEvent>
#include <QVBoxLayout>
#include <chrono>

namespace halcyte {

VMDropTargetView::VMDropTargetView(QWidget* vmView, std::int64_t width, std::int64_t height)
    : displayWidth(width), displayHeight(height) {
  clock = [] {
    // A monotonic clock in seconds, so changes to the system time cannot disturb the throttle.
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
  };
  setAcceptDrops(true);
  auto* layout = new QVBoxLayout(this);
  // Without margins the VM view fills this widget, so guestCoordinates can map using this widget's
  // own size.
  layout->setContentsMargins(0, 0, 0, 0);
  layout->setSpacing(0);
  layout->addWidget(vmView);
}

std::pair<std::int64_t, std::int64_t> VMDropTargetView::guestCoordinates(QPointF position) const {
  auto point = session_view::fromTopLeft(position.x(), position.y(), height());
  return session_view::guestCoordinates(point, {double(width()), double(height())}, displayWidth, displayHeight);
}

bool VMDropTargetView::event(QEvent* event) {
  if (event->type() == QEvent::NativeGesture) {
    auto* gesture = static_cast<QNativeGestureEvent*>(event);
    if (gesture->gestureType() == Qt::ZoomNativeGesture) {
      double m = gesture->value();
      if (session_view::reportsMagnification(m) && onMagnify) {
        auto [x, y] = guestCoordinates(mapFromGlobal(gesture->globalPosition()));
        onMagnify(m, x, y);
      }
      // Zoom gestures are consumed even when too small to report; other native gestures go to
      // QWidget.
      return true;
    }
  }
  return QWidget::event(event);
}

void VMDropTargetView::dragEnterEvent(QDragEnterEvent* event) {
  if (!event->mimeData()->hasFormat("text/uri-list")) return event->ignore();
  auto [x, y] = guestCoordinates(event->position());
  if (onDragEnter) onDragEnter(x, y);
  // Starts the throttle's timing at the enter, which has just reported a position itself.
  throttle_.entered(clock());
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void VMDropTargetView::dragMoveEvent(QDragMoveEvent* event) {
  if (throttle_.shouldReport(clock()) && onDragMove) {
    auto [x, y] = guestCoordinates(event->position());
    onDragMove(x, y);
  }
  // Throttling limits only the callback; the event is accepted on every move so the drop stays
  // allowed.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

void VMDropTargetView::dragLeaveEvent(QDragLeaveEvent*) {
  if (onDragExit) onDragExit();
}

void VMDropTargetView::dropEvent(QDropEvent* event) {
  std::vector<QUrl> files;
  for (const QUrl& url : event->mimeData()->urls())
    if (url.isLocalFile()) files.push_back(url);
  // Only local files are passed on, so a drop holding nothing but web links is ignored.
  if (files.empty()) return event->ignore();
  auto [x, y] = guestCoordinates(event->position());
  if (onDrop) onDrop(files, x, y);
  // Copy is set explicitly so that the drag source does not treat the drop as a move and remove
  // its originals.
  event->setDropAction(Qt::CopyAction);
  event->accept();
}

}  // namespace halcyte
