#pragma once

// The flow graph's geometry in canvas units, Qt-free: grid points, building
// corners, the painter's order, sub-request dots, the view transform and its
// inverse, the click hit test, and the parts of the grid a view can see.

#include <cstdint>
#include <optional>
#include <vector>

#include "halcyte/trace-viewer/iso_layout.h"

namespace halcyte {

struct IsoPoint {
  double x = 0, y = 0;
  bool operator==(const IsoPoint&) const = default;
};

struct IsoRect {
  double left = 0, top = 0, right = 0, bottom = 0;
  bool intersects(const IsoRect& other) const {
    return left <= other.right && other.left <= right && top <= other.bottom && other.top <= bottom;
  }
};

struct IsoProjection {
  double tileWidth = 120;
  double tileHeight = 60;
  double floorHeight = 14;

  IsoPoint gridPoint(std::int64_t gx, std::int64_t gy) const {
    return {static_cast<double>(gx - gy) * tileWidth / 2, static_cast<double>(gx + gy) * tileHeight / 2};
  }
};

// A building's footprint (a diamond whose front corner is its grid point)
// and the same corners raised by its height.
struct IsoBuildingShape {
  IsoPoint front, right, back, left;          // on the ground
  IsoPoint frontTop, rightTop, backTop, leftTop;  // raised by `height`
  double height = 0;

  static IsoBuildingShape of(const IsoBuilding& building, const IsoProjection& iso);
  // Where everything drawn for the building can reach: faces, outlines,
  // labels, badges, the pin and the dots.
  IsoRect bounds() const;
};

// Indexes of `buildings` by gridX + gridY ascending, equal sums in layout
// order: nearer buildings are drawn over farther ones.
std::vector<std::size_t> paintersOrder(const std::vector<IsoBuilding>& buildings);

// The centre of sub-request dot `index` around the grid point `base`, on a
// golden-angle spiral of five rings.
IsoPoint particleCentre(IsoPoint base, int index);
constexpr int kMaxParticles = 30;

// The pan and zoom of a view `width` × `height` points: canvas units are
// scaled by `zoom` about (width / 2 + offsetX, height / 3 + offsetY).
struct IsoViewTransform {
  double width = 0, height = 0;
  double offsetX = 0, offsetY = 0;
  double zoom = 1;

  IsoPoint origin() const { return {width * 0.5 + offsetX, height / 3 + offsetY}; }
  IsoPoint toView(IsoPoint canvas) const;
  IsoPoint toCanvas(IsoPoint view) const;
  // The whole view in canvas units.
  IsoRect visibleCanvas() const;
};

// The grid's cell range: the buildings' cells widened by 2 on every side
// (−2 to 2 without buildings).
struct IsoGridRange {
  std::int64_t minX = -2, maxX = 2, minY = -2, maxY = 2;
  static IsoGridRange of(const std::vector<IsoBuilding>& buildings);
};

// One straight run of tile edges, clipped to the view. Stroking every
// tile's outline draws each inner edge twice (once for each tile beside it)
// and the grid's border once; `inner` says which of the two a run is.
struct IsoGridLine {
  IsoPoint from, to;
  bool inner = false;
};

// The grid of `range` as lines clipped to `visible` (canvas units): the
// picture of every tile outline at the cost of what the view shows.
std::vector<IsoGridLine> visibleGridLines(const IsoGridRange& range, const IsoProjection& iso, const IsoRect& visible);

// The building a click at `canvas` selects: the nearest centre (grid point
// raised by half the height) closer than 50 units, the earlier one on a tie;
// none on empty ground.
std::optional<std::size_t> hitTest(const std::vector<IsoBuilding>& buildings, const IsoProjection& iso, IsoPoint canvas);
constexpr double kHitRadius = 50;

// The explorer's pan and zoom gestures, from the values when the gesture
// began and its total change since, so that repeated updates never compound.
constexpr double kMinimumZoom = 0.3, kMaximumZoom = 3.0;
double zoomAfterPinch(double zoomAtStart, double magnification);

}  // namespace halcyte
