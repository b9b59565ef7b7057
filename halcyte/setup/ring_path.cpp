#include "halcyte/setup/ring_path.h"

#include <QPolygonF>
#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

namespace halcyte {

QPainterPath ringPath(const QRectF& ellipse, double lineWidth, std::optional<RingDash> dash, const QRectF& clip) {
  QPainterPath path;
  path.setFillRule(Qt::WindingFill);  // overlapping pieces join without seams
  double a = ellipse.width() / 2, b = ellipse.height() / 2;
  if (a <= 0 || b <= 0 || lineWidth <= 0) return path;
  QPointF centre = ellipse.center();
  QRectF near = clip.adjusted(-lineWidth, -lineWidth, lineWidth, lineWidth);
  if (!near.intersects(ellipse.adjusted(-lineWidth, -lineWidth, lineWidth, lineWidth))) return path;

  // Walk the ellipse in steps of about half a point, the angle advanced by a
  // rotation so that each step costs no trigonometry.
  double circumference = std::numbers::pi * (3 * (a + b) - std::sqrt((3 * a + b) * (a + 3 * b)));
  int steps = std::clamp(static_cast<int>(circumference / 0.5), 64, 1 << 16);
  double delta = 2 * std::numbers::pi / steps;
  double stepCos = std::cos(delta), stepSin = std::sin(delta);
  double half = lineWidth / 2;

  std::vector<QPointF> outer, inner;  // the current piece's two edges
  auto flush = [&] {
    if (outer.size() >= 2) {
      QPolygonF polygon;
      polygon.reserve(static_cast<qsizetype>(outer.size() * 2 + 1));
      for (auto& p : outer) polygon << p;
      for (auto it = inner.rbegin(); it != inner.rend(); ++it) polygon << *it;
      polygon << outer.front();
      path.addPolygon(polygon);
    }
    outer.clear();
    inner.clear();
  };

  // The band's two edges at an angle with cosine c and sine s.
  auto offsetAt = [&](double c, double s) {
    // The normal of (a cos t, -b sin t) is (b cos t, -a sin t).
    double nx = b * c, ny = -a * s, length = std::hypot(nx, ny);
    return QPointF(nx / length * half, ny / length * half);
  };
  auto add = [&](QPointF point, QPointF offset) {
    outer.push_back(point + offset);
    inner.push_back(point - offset);
  };

  double c = 1, s = 0;  // cos and sin of the angle; anticlockwise on screen is y decreasing
  QPointF previous(centre.x() + a, centre.y());
  QPointF previousOffset = offsetAt(c, s);
  double travelled = 0;
  double period = dash ? dash->on + dash->off : 0;
  bool wasDrawn = true;
  for (int i = 0; i <= steps; ++i) {
    QPointF point(centre.x() + a * c, centre.y() - b * s);
    QPointF offset = offsetAt(c, s);
    double step = i > 0 ? std::hypot(point.x() - previous.x(), point.y() - previous.y()) : 0;
    travelled += step;
    bool drawn = true;
    if (dash) {
      double phase = std::fmod(travelled, period);
      drawn = phase < dash->on;
      if (drawn != wasDrawn && step > 0) {
        // The dash starts or ends between the two samples: put its end there exactly.
        double back = drawn ? phase : phase - dash->on;
        double f = std::clamp(1 - back / step, 0.0, 1.0);
        QPointF edge = previous + (point - previous) * f;
        QPointF edgeOffset = previousOffset + (offset - previousOffset) * f;
        if (drawn) {
          flush();
          if (near.contains(edge)) add(edge, edgeOffset);
        } else if (!outer.empty()) {
          add(edge, edgeOffset);
        }
      }
    }
    wasDrawn = drawn;
    if (drawn && near.contains(point)) {
      add(point, offset);
    } else {
      flush();
    }
    previous = point;
    previousOffset = offset;
    double nextCos = c * stepCos - s * stepSin;
    s = s * stepCos + c * stepSin;
    c = nextCos;
  }
  flush();
  return path;
}

}  // namespace halcyte
