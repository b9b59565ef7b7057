/*
 * Paints a badge, a bordered hexagon with an M-shaped stroke, as vector shapes on a 24 by 24 grid
 * scaled to the target rectangle. The icon wraps the same drawing in an icon engine, whose pixmap
 * requests all end in the one paint function.
 */
#include "halcyte/chrome/views/metal_renderer_badge.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <cmath>
#include <initializer_list>
#include <utility>

namespace halcyte::MetalRendererBadge {
namespace {

// Drawn anew for every size and ratio the icon is asked for.
class BadgeEngine final : public QIconEngine {
 public:
  explicit BadgeEngine(int size) : size_(size) {}
  void paint(QPainter* painter, const QRect& rect, QIcon::Mode, QIcon::State) override {
    MetalRendererBadge::paint(*painter, QRectF(rect));
  }
  QPixmap pixmap(const QSize& size, QIcon::Mode mode, QIcon::State state) override {
    return scaledPixmap(size, mode, state, 1.0);
  }
  // `size` is in device pixels already; `scale` is their ratio to points.
  QPixmap scaledPixmap(const QSize& size, QIcon::Mode, QIcon::State, qreal scale) override {
    QPixmap image(size);
    // A new pixmap's content is undefined, and the hexagon leaves the corners uncovered.
    image.fill(Qt::transparent);
    {
      QPainter painter(&image);
      MetalRendererBadge::paint(painter, QRectF(QPointF(0, 0), image.size()));
    }
    // Set only after painting, so the painter works in plain device pixels. A 48 pixel image at
    // scale 2 is drawn across all 48 and then shows as 24 points; with the ratio set first, the
    // same rectangle would be drawn twice too large.
    image.setDevicePixelRatio(scale);
    return image;
  }
  QSize actualSize(const QSize& size, QIcon::Mode, QIcon::State) override { return size; }
  // The stored size is only advertised here; it does not limit what can be drawn.
  QList<QSize> availableSizes(QIcon::Mode, QIcon::State) override { return {QSize(size_, size_)}; }
  QString iconName() override { return accessibleText(); }
  QIconEngine* clone() const override { return new BadgeEngine(size_); }
  QString key() const override { return QStringLiteral("HalcyteRendererBadge"); }

 private:
  int size_;
};

// A design-grid point (y upwards) in the destination's coordinates (y downwards).
QPointF grid(double x, double y) { return {x, 24 - y}; }

}  // namespace

QString accessibleText() { return QStringLiteral("VirGL acceleration"); }

// QIcon takes ownership of the engine.
QIcon image(int size) { return QIcon(new BadgeEngine(size)); }

void paint(QPainter& painter, const QRectF& rect) {
  painter.save();
  painter.setRenderHint(QPainter::Antialiasing);
  painter.translate(rect.topLeft());
  // Pen widths scale too: in a 48 by 48 rectangle the 1.0 border becomes 2 pixels wide. A
  // rectangle that is not square stretches the badge.
  painter.scale(rect.width() / 24.0, rect.height() / 24.0);

  QPainterPath hexagon;
  hexagon.moveTo(grid(12, 23));
  using Points = std::initializer_list<std::pair<double, double>>;
  // The corners stay at least one unit inside the grid, which leaves room for the outer half of
  // the border.
  for (auto [x, y] : Points{{22, 17}, {22, 7}, {12, 1}, {2, 7}, {2, 17}}) hexagon.lineTo(grid(x, y));
  hexagon.closeSubpath();
  // Bottom to top: the first colour at the bottom of the grid.
  QLinearGradient fill(grid(12, 0), grid(12, 24));
  fill.setColorAt(0, QColor::fromRgbF(0.18f, 0.29f, 0.37f));
  fill.setColorAt(1, QColor::fromRgbF(0.03f, 0.09f, 0.14f));
  painter.fillPath(hexagon, fill);
  painter.strokePath(hexagon, QPen(QColor::fromRgbF(0.24f, 0.82f, 0.90f), 1.0));

  QPainterPath letter;
  // The path is left open, so no line joins the feet of the letter, and the flat caps end the legs
  // exactly at y = 7.
  letter.moveTo(grid(6, 7));
  for (auto [x, y] : Points{{6, 17}, {12, 11}, {18, 17}, {18, 7}}) letter.lineTo(grid(x, y));
  QPen stroke(QColor::fromRgbF(0.94f, 0.94f, 0.94f), 2.7, Qt::SolidLine, Qt::FlatCap, Qt::RoundJoin);
  painter.strokePath(letter, stroke);
  painter.restore();
}

}  // namespace halcyte::MetalRendererBadge
