#pragma once

// The outline of an ellipse as a path to fill, solid or dashed, built only
// where it crosses a clip rectangle. The brand's rings are mostly outside the
// header they decorate; stroking them whole, dashes and all, costs most of a
// frame.

#include <QPainterPath>
#include <QRectF>
#include <optional>

namespace halcyte {

struct RingDash {
  double on;   // points drawn
  double off;  // points skipped
};

// A band `lineWidth` wide centred on the ellipse in `ellipse`, dashes
// starting at its rightmost point and running anticlockwise on screen, as
// Qt's stroker lays them out. Parts farther than the line's width outside
// `clip` are left out.
QPainterPath ringPath(const QRectF& ellipse, double lineWidth, std::optional<RingDash> dash, const QRectF& clip);

}  // namespace halcyte
