#pragma once

// The container around the VM view that takes files dragged in from the
// host (a text/uri-list of local files) and trackpad pinches, and reports
// them in guest display pixels (counted from the top row of the whole guest
// framebuffer, the rows under the native chrome included). Main thread only.

#include <QUrl>
#include <QWidget>
#include <cstdint>
#include <functional>
#include <vector>

#include "halcyte/session/session_view_logic.h"

namespace halcyte {

class VMDropTargetView final : public QWidget {
 public:
  VMDropTargetView(QWidget* vmView, std::int64_t displayWidth, std::int64_t displayHeight);

  const std::int64_t displayWidth;
  const std::int64_t displayHeight;
  std::function<void(const std::vector<QUrl>& files, std::int64_t x, std::int64_t y)> onDrop;
  std::function<void(std::int64_t x, std::int64_t y)> onDragEnter;
  std::function<void(std::int64_t x, std::int64_t y)> onDragMove;
  std::function<void()> onDragExit;
  std::function<void(double magnification, std::int64_t x, std::int64_t y)> onMagnify;
  // Seconds on a monotonic clock; tests set their own.
  std::function<double()> clock;

  std::pair<std::int64_t, std::int64_t> guestCoordinates(QPointF widgetPosition) const;

 protected:
  bool event(QEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dragLeaveEvent(QDragLeaveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  session_view::DragThrottle throttle_;
};

}  // namespace halcyte
