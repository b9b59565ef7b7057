#include "halcyte/window-kit/halcyte_mark.h"

#include <QPointF>
#include <algorithm>
#include <cmath>
#include <vector>

namespace halcyte::HalcyteMark {
namespace {

// A closed polygon with every corner rounded by a quadratic curve through it;
// `radius` is a fraction of the frame, capped at half of each edge.
void addRoundedPolygon(QPainterPath& path, const std::vector<QPointF>& points, double radius) {
  auto cornerPoint = [&](std::size_t corner, std::size_t towards) {
    QPointF from = points[corner], to = points[towards];
    double length = std::hypot(to.x() - from.x(), to.y() - from.y());
    double cut = std::min(radius, length / 2);
    return from + (to - from) * (cut / length);
  };
  std::size_t count = points.size();
  path.moveTo(cornerPoint(0, 1));
  for (std::size_t i = 1; i <= count; ++i) {
    std::size_t corner = i % count;
    path.lineTo(cornerPoint(corner, i - 1));
    path.quadTo(points[corner], cornerPoint(corner, (corner + 1) % count));
  }
  path.closeSubpath();
}

}  // namespace

QPainterPath path(const QRectF& rect) {
  // Fractions of the frame: a roof-like upper block over a base with a notch
  // at its centre, a gap between them.
  const std::vector<QPointF> upper = {{0.30, 0.00}, {0.70, 0.00}, {0.94, 0.40}, {0.06, 0.40}};
  const std::vector<QPointF> lower = {{0.00, 0.52}, {0.38, 0.52}, {0.50, 0.66}, {0.62, 0.52},
                                      {1.00, 0.52}, {1.00, 1.00}, {0.00, 1.00}};
  QPainterPath fractions;
  addRoundedPolygon(fractions, upper, 0.07);
  addRoundedPolygon(fractions, lower, 0.07);
  fractions.setFillRule(Qt::WindingFill);

  QTransform toRect;
  toRect.translate(rect.x(), rect.y());
  toRect.scale(rect.width(), rect.height());
  QPainterPath placed = toRect.map(fractions);
  placed.setFillRule(Qt::WindingFill);
  return placed;
}

}  // namespace halcyte::HalcyteMark
