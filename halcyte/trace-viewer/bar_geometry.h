#pragma once

// Where the timeline's waterfall bar and the Timing tab's duration bar are
// drawn within the width offered to them. Plain C++.

namespace halcyte {

struct BarPlacement {
  double x = 0;
  double width = 0;
};

// The waterfall: fraction duration/total raised to 0.005, width raised to 2
// points, x by startOffset/total. Neither is clamped to the cell.
BarPlacement waterfallPlacement(double startOffset, double duration, double totalDuration, double cellWidth);

// The Timing tab: half the track per second, full from 2 s on, at least 4 points.
double timingBarWidth(double seconds, double trackWidth);

}  // namespace halcyte
