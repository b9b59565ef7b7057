#pragma once

// The product's logo mark: an upper and a lower block, mirror-symmetric about
// the vertical centre line, with rounded outer corners. Drawn for a frame
// `aspectRatio` times as wide as it is high; any other rectangle stretches it.

#include <QPainterPath>
#include <QRectF>

namespace halcyte::HalcyteMark {

inline constexpr double aspectRatio = 1.2626;

// The outline in `rect`: one path of two closed, disjoint sub-paths, filled
// with the non-zero (winding) rule.
QPainterPath path(const QRectF& rect);

}  // namespace halcyte::HalcyteMark
