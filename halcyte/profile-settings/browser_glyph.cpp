#include "halcyte/profile-settings/browser_glyph.h"

#include <QPainter>
#include <QPainterPath>
#include <map>

namespace halcyte::BrowserGlyph {
namespace {

QColor rgb(double r, double g, double b) { return QColor::fromRgbF(float(r), float(g), float(b)); }

struct Colors {
  std::array<QColor, 3> segments;
  QColor core;
};

Colors colorsOf(BrowserChoice browser) {
  if (browser == BrowserChoice::chrome) {
    return {{rgb(0.86, 0.20, 0.15), rgb(0.10, 0.62, 0.28), rgb(0.98, 0.74, 0.02)}, rgb(0.26, 0.52, 0.96)};
  }
  return {{rgb(0.23, 0.44, 0.87), rgb(0.35, 0.60, 0.95), rgb(0.16, 0.32, 0.68)}, rgb(0.55, 0.75, 0.98)};
}

std::map<BrowserChoice, QImage>& cache() {
  static std::map<BrowserChoice, QImage> images;
  return images;
}

}  // namespace

void glyph(QPainter& painter, double side, const std::array<QColor, 3>& segments, const QColor& core) {
  const QPointF centre(side / 2, side / 2);
  const double radius = side / 2;
  const QRectF disc(centre.x() - radius, centre.y() - radius, 2 * radius, 2 * radius);
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setPen(Qt::NoPen);
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Wedge i runs clockwise on screen from i x 120 - 90 degrees. Qt's angles
    // turn counter-clockwise on screen (its y axis points down, its angles
    // up), so the start is negated and the sweep runs negative.
    const double start = double(i) * 120.0 - 90.0;
    QPainterPath wedge;
    wedge.setFillRule(Qt::WindingFill);
    wedge.moveTo(centre);
    wedge.arcTo(disc, -start, -120.0);
    wedge.closeSubpath();
    painter.fillPath(wedge, segments[i]);
  }
  auto fillDisc = [&](double r, const QColor& color) {
    QPainterPath path;
    path.setFillRule(Qt::WindingFill);
    path.addEllipse(centre, r, r);
    painter.fillPath(path, color);
  };
  fillDisc(0.58 * radius, Qt::white);
  fillDisc(0.42 * radius, core);
  painter.restore();
}

const QImage& icon(BrowserChoice browser) {
  auto& images = cache();
  auto found = images.find(browser);
  if (found != images.end()) return found->second;
  constexpr int points = 16;
  constexpr qreal scale = 2;
  QImage image(points * int(scale), points * int(scale), QImage::Format_ARGB32_Premultiplied);
  // A failed allocation leaves a null image, cached like a good one.
  if (!image.isNull()) {
    image.fill(Qt::transparent);
    image.setDevicePixelRatio(scale);
    QPainter painter(&image);
    Colors colors = colorsOf(browser);
    glyph(painter, points, colors.segments, colors.core);
  }
  return images.emplace(browser, std::move(image)).first->second;
}

std::size_t cachedCount() { return cache().size(); }

}  // namespace halcyte::BrowserGlyph
