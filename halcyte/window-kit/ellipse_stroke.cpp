#include "halcyte/window-kit/ellipse_stroke.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <numbers>

namespace halcyte {
namespace {

constexpr int arcSamples = 256;

// Cumulative outline length at evenly spaced parametric angles, for placing
// dashes: the parametric angle of a pixel is cheap, its arc length is not.
class ArcLengths {
 public:
  ArcLengths(double a, double b) {
    // The angle advances by rotating its cosine and sine: no trigonometry per sample.
    const double step = 2 * std::numbers::pi / arcSamples, cosStep = std::cos(step), sinStep = std::sin(step);
    double cosine = 1, sine = 0;
    double speed = b;
    lengths_[0] = 0;
    for (int k = 1; k <= arcSamples; ++k) {
      double rotated = cosine * cosStep - sine * sinStep;
      sine = sine * cosStep + cosine * sinStep;
      cosine = rotated;
      double next = std::sqrt(a * a * sine * sine + b * b * cosine * cosine);
      lengths_[k] = lengths_[k - 1] + (speed + next) / 2 * step;
      speed = next;
    }
  }
  // `theta` in [0, 2π).
  double at(double theta) const {
    double t = theta / (2 * std::numbers::pi) * arcSamples;
    int k = std::clamp(static_cast<int>(t), 0, arcSamples - 1);
    return lengths_[k] + (t - k) * (lengths_[k + 1] - lengths_[k]);
  }

 private:
  std::array<double, arcSamples + 1> lengths_;
};

// How much of a pixel whose centre lies `s` (never negative) along the
// outline falls inside a dash; the period's reciprocal is kept, since this
// runs for every pixel.
class DashPattern {
 public:
  explicit DashPattern(const EllipseDash& dash)
      : on_(dash.on), period_(dash.on + dash.off), perPeriod_(1 / (dash.on + dash.off)) {}
  double coverage(double s) const {
    // Truncation is the floor here, and far cheaper than std::floor without SSE4.1.
    double periods = static_cast<double>(static_cast<std::int64_t>(s * perPeriod_));
    double m = s - periods * period_;
    if (m < on_) return std::clamp(0.5 + std::min(m, on_ - m), 0.0, 1.0);
    return std::clamp(0.5 - std::min(m - on_, period_ - m), 0.0, 1.0);
  }

 private:
  double on_, period_, perPeriod_;
};

// The angle of (|x|, |y|) in [0, π/2], within 1e-5 radians: far below a
// pixel along any outline an image holds, and several times cheaper than atan2.
double firstQuadrantAngle(double ay, double ax) {
  double low = std::min(ax, ay), high = std::max(ax, ay);
  if (high == 0) return 0;
  double t = low / high, t2 = t * t;
  double angle = t * (0.99997726 + t2 * (-0.33262347 + t2 * (0.19354346 + t2 * (-0.11643287 +
                                                                              t2 * (0.05265332 - t2 * 0.01172120)))));
  if (ay > ax) angle = std::numbers::pi / 2 - angle;
  return angle;
}

// The angle of (x, y) in [0, 2π) from the angle of (|x|, |y|).
double fullAngle(double quadrantAngle, double y, double x) {
  double angle = quadrantAngle;
  if (x < 0) angle = std::numbers::pi - angle;
  if (y < 0) angle = 2 * std::numbers::pi - angle;
  return angle;
}

}  // namespace

void strokeEllipse(QImage& image, const QRectF& rect, double lineWidth, QColor color,
                   std::optional<EllipseDash> dash) {
  const double a = rect.width() / 2, b = rect.height() / 2;
  if (a <= 0 || b <= 0 || lineWidth <= 0 || color.alpha() == 0) return;
  if (dash && (dash->on <= 0 || dash->off < 0)) return;
  const double cx = rect.center().x(), cy = rect.center().y();
  // A pixel whose centre lies within `reach` of the outline can be touched;
  // the row and column bounds below round outwards by a pixel besides.
  const double half = lineWidth / 2, reach = half + 0.5;
  const double alpha = color.alphaF();
  const double red = color.redF() * alpha * 255, green = color.greenF() * alpha * 255,
               blue = color.blueF() * alpha * 255;
  const double invA = 1 / a, invB = 1 / b, invA2 = invA * invA, invB2 = invB * invB;
  std::optional<ArcLengths> arcs;
  std::optional<DashPattern> pattern;
  if (dash) {
    arcs.emplace(a, b);
    pattern.emplace(*dash);
  }

  // How much of the pixel centred at (x, y) the band covers, before dashing.
  // It depends on x only through x², so mirrored pixels share it exactly.
  struct Row {
    double yy, ybyb;
  };
  auto bandCoverage = [&](double x, const Row& row) {
    double xa = x * invA2;
    double q2 = x * xa + row.yy;
    double gradient2 = xa * xa + row.ybyb;
    if (gradient2 == 0) return 0.0;
    // The distance to the outline, to first order in the normalised radius.
    double q = std::sqrt(q2);
    double distance = (q - 1) * q / std::sqrt(gradient2);
    return std::min(half + 0.5 - std::abs(distance), 1.0);
  };
  // `angle` is the pixel's angle on the ellipse, when dashed.
  auto blend = [&](QRgb& pixel, double coverage, double angle) {
    if (arcs) {
      coverage *= pattern->coverage(arcs->at(angle));
      if (coverage <= 0) return;
    }
    double keep = 1 - alpha * coverage;
    pixel = qRgba(static_cast<int>(red * coverage + qRed(pixel) * keep + 0.5),
                  static_cast<int>(green * coverage + qGreen(pixel) * keep + 0.5),
                  static_cast<int>(blue * coverage + qBlue(pixel) * keep + 0.5),
                  static_cast<int>(alpha * coverage * 255 + qAlpha(pixel) * keep + 0.5));
  };

  const int width = image.width(), height = image.height();
  uchar* const bits = image.bits();  // once: scanLine() checks for sharing on every call
  const qsizetype bytesPerLine = image.bytesPerLine();
  // With the centre on a pixel boundary, column c mirrors column 2·cx − 1 − c,
  // so the band's coverage is found once for both.
  const bool mirrored = cx == std::floor(cx) && std::abs(cx) < 1e8;
  const int centre = mirrored ? static_cast<int>(cx) : 0;
  int firstRow = std::max(0, static_cast<int>(std::floor(cy - b - reach)));
  int lastRow = std::min(height - 1, static_cast<int>(std::ceil(cy + b + reach)));
  for (int row = firstRow; row <= lastRow; ++row) {
    double y = row + 0.5 - cy;
    double outerB = b + reach;
    if (std::abs(y) >= outerB) continue;
    double outer = (a + reach) * std::sqrt(1 - (y / outerB) * (y / outerB));
    double inner = 0;
    double innerA = a - reach, innerB = b - reach;
    if (innerA > 0 && innerB > 0 && std::abs(y) < innerB) {
      inner = innerA * std::sqrt(1 - (y / innerB) * (y / innerB));
    }
    const double yb = y * invB2;
    const Row at{y * yb, yb * yb};
    const double ay = std::abs(y * invB);
    auto* line = reinterpret_cast<QRgb*>(bits + row * bytesPerLine);
    if (mirrored) {
      // The right half of the band, each column with its mirror on the left.
      int first = std::max(centre, static_cast<int>(std::floor(cx + inner - 0.5)));
      int last = std::min(static_cast<int>(std::ceil(cx + outer - 0.5)), std::max(width - 1, 2 * centre - 1));
      first = std::max({first, 0, 2 * centre - width});  // before this, neither column is in the image
      for (int column = first; column <= last; ++column) {
        double x = column + 0.5 - cx;
        double coverage = bandCoverage(x, at);
        if (coverage <= 0) continue;
        // Mirrored pixels share the angle's costly part as well.
        double quadrant = arcs ? firstQuadrantAngle(ay, std::abs(x * invA)) : 0;
        if (column >= 0 && column < width) blend(line[column], coverage, arcs ? fullAngle(quadrant, y, x) : 0);
        int mirror = 2 * centre - 1 - column;
        if (mirror >= 0 && mirror < width) blend(line[mirror], coverage, arcs ? fullAngle(quadrant, y, -x) : 0);
      }
      continue;
    }
    auto span = [&](double from, double to, int after) {
      int first = std::max({0, after, static_cast<int>(std::floor(cx + from - 0.5))});
      int last = std::min(width - 1, static_cast<int>(std::ceil(cx + to - 0.5)));
      for (int column = first; column <= last; ++column) {
        double x = column + 0.5 - cx;
        double coverage = bandCoverage(x, at);
        if (coverage > 0)
          blend(line[column], coverage, arcs ? fullAngle(firstQuadrantAngle(ay, std::abs(x * invA)), y, x) : 0);
      }
      return last + 1;
    };
    int next = span(-outer, -inner, 0);  // left side
    span(inner, outer, next);            // right side, never a pixel twice
  }
}

}  // namespace halcyte
