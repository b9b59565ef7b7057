/*
 * Turns grid cells into canvas points, where y grows downward, and from them works out a
 * building's corners and reach, the drawing order, what a click hits and which grid lines show.
 * Buildings, clicks and grid lines share IsoProjection::gridPoint, so a change of projection moves
 * them together. The rectangle from visibleCanvas can serve as the one visibleGridLines clips to.
 * The functions keep no state between calls.
 */
#include "halcyte/trace-viewer/iso_geometry.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace halcyte {
namespace {

constexpr double kFootprint = 0.7;    // of a tile
constexpr double kGoldenAngle = 2.39996323;
// Beyond the faces: the label and count above the roof, the start marker
// above them, the "POST" badge and the pin to the right, the shadow and the
// dots around the footprint.
constexpr double kTextHalfWidth = 90, kAbove = 40, kDotReach = 48;

}  // namespace

// With the default projection, one floor at cell (0, 0) has a footprint of 84 by 42: front (0, 0),
// right (42, -21), back (0, -42), left (-42, -21). Raising subtracts the height of 14, so backTop
// is (0, -56).
IsoBuildingShape IsoBuildingShape::of(const IsoBuilding& building, const IsoProjection& iso) {
  IsoPoint base = iso.gridPoint(building.gridX, building.gridY);
  double fw = kFootprint * iso.tileWidth, fh = kFootprint * iso.tileHeight;
  double height = iso.floorHeight * building.floors();
  IsoBuildingShape shape;
  shape.height = height;
  shape.front = base;
  shape.right = {base.x + fw / 2, base.y - fh / 2};
  shape.back = {base.x, base.y - fh};
  shape.left = {base.x - fw / 2, base.y - fh / 2};
  auto raise = [height](IsoPoint p) { return IsoPoint{p.x, p.y - height}; };
  shape.frontTop = raise(shape.front);
  shape.rightTop = raise(shape.right);
  shape.backTop = raise(shape.back);
  shape.leftTop = raise(shape.left);
  return shape;
}

IsoRect IsoBuildingShape::bounds() const {
  // With default tiles the right corner needs 42 + 40 = 82, so the label's 90 decides; wider tiles
  // can let the corner take over.
  double halfWidth = std::max({right.x - front.x + 40, kTextHalfWidth, kDotReach});
  return {front.x - halfWidth, std::min(backTop.y, frontTop.y - 20) - kAbove, front.x + halfWidth,
          front.y + kDotReach};
}

std::vector<std::size_t> paintersOrder(const std::vector<IsoBuilding>& buildings) {
  std::vector<std::size_t> order(buildings.size());
  std::iota(order.begin(), order.end(), 0);
  // A cell's canvas y is its coordinate sum times half a tile height, so ascending sums draw from
  // the top of the canvas down.
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    return buildings[a].gridX + buildings[a].gridY < buildings[b].gridX + buildings[b].gridY;
  });
  return order;
}

IsoPoint particleCentre(IsoPoint base, int index) {
  double theta = index * kGoldenAngle;
  double r = 20 + 6 * (index % 5);
  return {base.x + r * std::cos(theta), base.y - 15 + 0.5 * r * std::sin(theta)};
}

IsoPoint IsoViewTransform::toView(IsoPoint canvas) const {
  IsoPoint o = origin();
  return {o.x + canvas.x * zoom, o.y + canvas.y * zoom};
}

IsoPoint IsoViewTransform::toCanvas(IsoPoint view) const {
  IsoPoint o = origin();
  return {(view.x - o.x) / zoom, (view.y - o.y) / zoom};
}

IsoRect IsoViewTransform::visibleCanvas() const {
  IsoPoint topLeft = toCanvas({0, 0}), bottomRight = toCanvas({width, height});
  return {topLeft.x, topLeft.y, bottomRight.x, bottomRight.y};
}

IsoGridRange IsoGridRange::of(const std::vector<IsoBuilding>& buildings) {
  if (buildings.empty()) return {};
  IsoGridRange range{buildings.front().gridX, buildings.front().gridX, buildings.front().gridY,
                     buildings.front().gridY};
  for (const auto& b : buildings) {
    range.minX = std::min(range.minX, b.gridX);
    range.maxX = std::max(range.maxX, b.gridX);
    range.minY = std::min(range.minY, b.gridY);
    range.maxY = std::max(range.maxY, b.gridY);
  }
  range.minX -= 2;
  range.maxX += 2;
  range.minY -= 2;
  range.maxY += 2;
  return range;
}

std::optional<std::size_t> hitTest(const std::vector<IsoBuilding>& buildings, const IsoProjection& iso,
                                   IsoPoint canvas) {
  std::optional<std::size_t> winner;
  // Starting at the radius lets one strict comparison do both jobs: a centre exactly 50 away never
  // wins, and an equal later distance never replaces an earlier one.
  double best = kHitRadius;
  for (std::size_t i = 0; i < buildings.size(); ++i) {
    IsoPoint base = iso.gridPoint(buildings[i].gridX, buildings[i].gridY);
    double height = iso.floorHeight * buildings[i].floors();
    double distance = std::hypot(canvas.x - base.x, canvas.y - (base.y - height / 2));
    if (distance < best) {
      best = distance;
      winner = i;
    }
  }
  return winner;
}

namespace {

// The part of the segment a→b inside `rect` (Liang–Barsky), if any.
std::optional<std::pair<IsoPoint, IsoPoint>> clip(IsoPoint a, IsoPoint b, const IsoRect& rect) {
  // t0 and t1 bound the part still inside, as fractions of the way from a to b. From (0, 0) to
  // (10, 0) with left 2 and right 5, the left edge raises t0 to 0.2 and the right edge lowers t1
  // to 0.5, giving (2, 0) to (5, 0).
  double t0 = 0, t1 = 1, dx = b.x - a.x, dy = b.y - a.y;
  auto edge = [&](double p, double q) {
    if (p == 0) return q >= 0;
    double t = q / p;
    // A negative p means the segment enters across this edge, which can only move its start; a
    // positive p means it leaves, which can only move its end.
    if (p < 0) {
      if (t > t1) return false;
      t0 = std::max(t0, t);
    } else {
      if (t < t0) return false;
      t1 = std::min(t1, t);
    }
    return true;
  };
  if (!edge(-dx, a.x - rect.left) || !edge(dx, rect.right - a.x) || !edge(-dy, a.y - rect.top) ||
      !edge(dy, rect.bottom - a.y) || !(t0 <= t1))
    return std::nullopt;
  return std::pair{IsoPoint{a.x + t0 * dx, a.y + t0 * dy}, IsoPoint{a.x + t1 * dx, a.y + t1 * dy}};
}

}  // namespace

std::vector<IsoGridLine> visibleGridLines(const IsoGridRange& range, const IsoProjection& iso, const IsoRect& visible) {
  std::vector<IsoGridLine> lines;
  auto add = [&](IsoPoint a, IsoPoint b, bool inner) {
    if (auto part = clip(a, b, visible)) lines.push_back({part->first, part->second, inner});
  };
  // Lines of constant gx run along gy from the grid's first row to past its
  // last; lines of constant gy likewise along gx.
  for (std::int64_t k = range.minX; k <= range.maxX + 1; ++k)
    add(iso.gridPoint(k, range.minY), iso.gridPoint(k, range.maxY + 1), k != range.minX && k != range.maxX + 1);
  // Running to maxY + 1 closes the last row: cells -2 to 2 need six lines. The first and last are
  // the border, so they are not inner.
  for (std::int64_t k = range.minY; k <= range.maxY + 1; ++k)
    add(iso.gridPoint(range.minX, k), iso.gridPoint(range.maxX + 1, k), k != range.minY && k != range.maxY + 1);
  return lines;
}

double zoomAfterPinch(double zoomAtStart, double magnification) {
  double zoom = zoomAtStart * magnification;
  if (!(zoom == zoom)) return zoomAtStart;  // a NaN gesture changes nothing
  // NaN has to be caught before this, since it would pass through both min and max; an infinite
  // zoom ends at a limit.
  return std::max(std::min(zoom, kMaximumZoom), kMinimumZoom);
}

}  // namespace halcyte
