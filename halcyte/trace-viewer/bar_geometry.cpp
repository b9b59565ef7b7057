/*
 * Turns a span's start and duration into a bar's position and width, with lower bounds that keep
 * very short spans visible.
 */
#include "halcyte/trace-viewer/bar_geometry.h"

namespace halcyte {

BarPlacement waterfallPlacement(double startOffset, double duration, double totalDuration, double cellWidth) {
  double fraction = totalDuration > 0 ? duration / totalDuration : 0.005;
  // The negated test also catches NaN, which compares false with everything.
  if (!(fraction > 0.005)) fraction = 0.005;
  double width = cellWidth * fraction;
  if (!(width > 2)) width = 2;
  double x = totalDuration > 0 ? cellWidth * (startOffset / totalDuration) : 0;
  return {x, width};
}

double timingBarWidth(double seconds, double trackWidth) {
  double ratio = seconds * 0.5;
  double width = ratio > 1 ? trackWidth : ratio * trackWidth;
  return width > 4 ? width : 4;
}

}  // namespace halcyte
