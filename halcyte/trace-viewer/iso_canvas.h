#pragma once

// The flow graph's drawing: a faint tile grid, an arrow for every step, and
// a box-shaped building per page with its label, counts, badges and a cloud
// of sub-request dots, under the explorer's selection, search, pins, pan
// and zoom. Only what meets the view is painted. The canvas also takes the
// explorer's gestures: a click selects, a drag pans, a pinch or Ctrl+wheel
// zooms.

#include <QPalette>
#include <QPointF>
#include <QSizeF>
#include <QWidget>
#include <functional>
#include <optional>

#include "halcyte/trace-viewer/iso_flow_state.h"

class QNativeGestureEvent;
class QPainter;

namespace halcyte {

class IsoCanvas final : public QWidget {
 public:
  // The explorer's projection.
  static constexpr IsoProjection kProjection{120, 60, 14};
  // A drag starts once the pointer has moved this far (points).
  static constexpr double kDragThreshold = 10;

  // `state` belongs to the explorer and outlives the canvas.
  explicit IsoCanvas(IsoFlowState& state, QWidget* parent = nullptr);

  // Called after any change the canvas makes to the state.
  std::function<void()> onStateChanged;

  // Paints `state` onto a view of `size` points (the backdrop not included).
  static void paint(QPainter& painter, const IsoFlowState& state, QSizeF size, const QPalette& palette);

 protected:
  void paintEvent(QPaintEvent*) override;
  void mousePressEvent(QMouseEvent*) override;
  void mouseMoveEvent(QMouseEvent*) override;
  void mouseReleaseEvent(QMouseEvent*) override;
  void wheelEvent(QWheelEvent*) override;
  bool event(QEvent*) override;

 private:
  void changed();

  IsoFlowState& state_;
  std::optional<QPointF> pressedAt_;
  bool dragging_ = false;
  double pinchMagnification_ = 1;
};

// One step's arrow in canvas units: purple and dashed for a redirect, cyan
// and solid otherwise, with a two-stroke head at the target.
void drawIsoConnection(QPainter& painter, const IsoConnection& connection, const QPalette& palette);

// The colour of a sub-request dot by its MIME type.
NamedColor isoMimeColor(const std::optional<std::string>& mimeType);

}  // namespace halcyte
