#pragma once

// How a row of the compact bar shares its width among its children, without
// a display: the gaps come off first; children of higher priority are sized
// first, each offered what is left after the minimums of the lower-priority
// children; children of equal priority go from the least flexible (smallest
// maximum minus minimum) to the most flexible, each offered an equal share
// of what is still left; every child takes its offer clamped to its own
// minimum and maximum. Widths are in points.

#include <limits>
#include <vector>

namespace halcyte {

struct RowChild {
  double minimum = 0;
  double maximum = std::numeric_limits<double>::infinity();
  int priority = 0;
};

// The width of each child, in the children's order. When even the minimums
// do not fit, every child keeps its minimum (the row is then wider than
// `width`).
std::vector<double> apportionRow(const std::vector<RowChild>& children, double spacing, double width);

}  // namespace halcyte
