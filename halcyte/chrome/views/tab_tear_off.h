#pragma once

// Tearing a tab out of the compact bar. track() runs the whole gesture from
// a mouse press as a nested event loop (an application event filter and a
// mouse grab; positions from the events themselves): a release without a
// tear is a click; a first, mostly horizontal move in text being edited
// belongs to text selection (pass-through); leaving the bar zone with
// tear-off allowed shows a floating preview that follows the pointer, and
// releasing there hands the tab to the model's onDetach with the release
// point in bottom-left screen coordinates. Escape cancels. One per window.

#include <QImage>
#include <QMouseEvent>
#include <QPointF>
#include <QRectF>
#include <QWidget>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/chrome/native_tab_bar_model.h"

namespace halcyte {

// Screen positions in the chrome's bottom-left convention (origin at the
// bottom left of the primary screen, y upwards) and Qt's (top left, y
// downwards); `primaryBottom` is the primary screen's bottom edge in Qt's.
struct ScreenCoordinates {
  double primaryBottom = 0;
  static ScreenCoordinates current();
  NativeTabBarModel::ScreenPoint toBottomLeft(QPointF qt) const { return {qt.x(), primaryBottom - qt.y()}; }
  QPointF toQt(NativeTabBarModel::ScreenPoint point) const { return {point.x, primaryBottom - point.y}; }
  // A rectangle whose origin is its bottom-left corner, to Qt's rectangle.
  QRectF toQt(NativeTabBarModel::ScreenPoint origin, QSizeF size) const {
    return {origin.x, primaryBottom - origin.y - size.height(), size.width(), size.height()};
  }
};

// The floating preview of a torn tab: a frameless tool window that ignores
// input, stays on top and never takes focus.
class TearOffPreview final : public QWidget {
 public:
  // The snapshot fitted into 240 × 180 (either way), or the label panel of
  // 200 × 32 with `label`.
  TearOffPreview(std::optional<QImage> snapshot, QString label);
  const std::optional<QImage>& snapshot() const { return snapshot_; }
  const QString& label() const { return label_; }

  // The size of a snapshot's preview: scaled by min(240 / w, 180 / h),
  // rounded half away from zero; none for an image without area.
  static std::optional<QSize> snapshotSize(QSize image);

 protected:
  void paintEvent(QPaintEvent* event) override;

 private:
  std::optional<QImage> snapshot_;
  QString label_;
};

class TabTearOff {
 public:
  struct Outcome {
    enum class Kind { click, passThrough, handled };
    Kind kind = Kind::handled;
    std::shared_ptr<QMouseEvent> release;                // click: the mouse-up
    std::vector<std::shared_ptr<QMouseEvent>> moves;     // passThrough: every drag since the press
  };

  // Points the pointer must move before a press becomes a drag, and how far
  // above and below the pressed view the bar zone reaches.
  static constexpr double kDragThreshold = 4;
  static constexpr double kZoneMargin = 24;

  TabTearOff() = default;
  ~TabTearOff();
  TabTearOff(const TabTearOff&) = delete;
  TabTearOff& operator=(const TabTearOff&) = delete;

  Outcome track(const QMouseEvent& press, const std::string& tabID, NativeTabBarModel& model, QWidget& view,
                bool editingText);

  // The preview while a tear is in progress (for tests and the session).
  TearOffPreview* preview() const { return preview_.get(); }
  bool isTracking() const { return tracking_; }

 private:
  class Tracker;
  void showPreview(NativeTabBarModel& model, const std::string& tabID);
  void dropPreview();

  std::unique_ptr<TearOffPreview> preview_;
  bool tracking_ = false;
};

}  // namespace halcyte
