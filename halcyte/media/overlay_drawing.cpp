/*
 * Stateless helpers, apart from a font substitution registered once per process. Fonts are
 * converted from pixels to points for the target device, while shadows and symbols are built in
 * offscreen images: one step lays down coverage, and a composition mode then combines it with a
 * single colour.
 */
#include "halcyte/media/overlay_drawing.h"

#include <QApplication>
#include <QPaintDevice>
#include <QPainter>
#include <QSvgRenderer>
#include <QWidget>
#include <cmath>
#include <mutex>
#include <vector>

#include "BrowserBridges/webcam/overlay_renderer.h"

namespace halcyte::overlay {
namespace {

// Inverts Qt's point-to-pixel conversion: at 96 dpi, 20 pixels are 15 points. Without a device, or
// with a dpi of 0, 96 is assumed.
double pointsFor(double pixels, const QPaintDevice* device) {
  const int dpi = device ? device->logicalDpiY() : 96;
  return pixels * 72.0 / (dpi > 0 ? dpi : 96);
}


}  // namespace

QFont font(const QString& family, double pixels, int weight, const QPaintDevice* device) {
  static std::once_flag substituted;
  std::call_once(substituted, [] {
    QFont::insertSubstitutions(kFontFamily, {"Helvetica", "Nimbus Sans", "Nimbus Sans L", "Liberation Sans", "Arial"});
  });
  QFont result(family);
  result.setStyleHint(QFont::SansSerif);
  // Qt rejects point sizes of 0 or less, so tiny sizes are raised to 0.5.
  result.setPointSizeF(std::max(pointsFor(pixels, device), 0.5));
  result.setWeight(static_cast<QFont::Weight>(weight));
  return result;
}

QFont systemFont(double pixels, bool bold, const QPaintDevice* device) {
  QFont result = QApplication::font();
  result.setPointSizeF(std::max(pointsFor(pixels, device), 0.5));
  result.setBold(bold);
  return result;
}

QColor red() { return QColor(255, 59, 48); }
QColor darkGrey() { return QColor::fromRgbF(0.15f, 0.15f, 0.15f, 1); }

QColor secondary(const QWidget* widget, double opacity) {
  QColor color = widget ? widget->palette().color(QPalette::WindowText) : QColor(Qt::black);
  // Replaces the palette colour's own alpha: an opacity of 0.2 gives 0.11.
  color.setAlphaF(static_cast<float>(0.55 * opacity));
  return color;
}

void drawShadow(QPainter& painter, const QImage& shape, const QRectF& target, const QColor& color, double radius,
                QPointF offset) {
  if (shape.isNull() || target.isEmpty()) return;
  // Transparent room around the shape, so the blur can spread past its edges without being cut
  // off.
  const int pad = static_cast<int>(std::ceil(radius)) + 1;
  const QSize size(static_cast<int>(std::ceil(target.width())) + 2 * pad,
                   static_cast<int>(std::ceil(target.height())) + 2 * pad);
  QImage canvas(size, QImage::Format_ARGB32_Premultiplied);
  canvas.fill(Qt::transparent);
  {
    QPainter inner(&canvas);
    inner.drawImage(QRectF(pad, pad, target.width(), target.height()), shape);
  }
  // Half the radius, rounded, but at least 1: a radius of 2 gives 1.
  QImage alpha = blurredAlpha(canvas, std::max(1, static_cast<int>(std::lround(radius / 2))));
  QImage shadow(size, QImage::Format_ARGB32_Premultiplied);
  shadow.fill(color);
  {
    QPainter mask(&shadow);
    // Multiplies the flat colour by the blurred alpha, so a translucent colour keeps its own alpha
    // as a factor.
    mask.setCompositionMode(QPainter::CompositionMode_DestinationIn);
    mask.drawImage(0, 0, alpha);
  }
  // Taking the padding off again puts the shape's shadow exactly over the target before the offset
  // moves it.
  painter.drawImage(QPointF(target.left() - pad + offset.x(), target.top() - pad + offset.y()), shadow);
}

QPixmap symbol(const QString& name, const QColor& color, double size) {
  const bool shared = name == "trash";  // the application's own set
  QSvgRenderer svg(QString(shared ? ":/icons/%1.svg" : ":/webcam-effects/%1.svg").arg(name));
  // Rendered at double resolution and marked so below: a size of 22 gives 44 x 44 pixels that
  // still lay out as 22.
  const qreal ratio = 2;
  const int pixels = static_cast<int>(std::ceil(size * ratio));
  QPixmap image(pixels, pixels);
  image.fill(Qt::transparent);
  // A name without a valid SVG yields a fully transparent pixmap of the same size.
  if (svg.isValid()) {
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg.render(&painter, QRectF(0, 0, pixels, pixels));
    // Recolours only what the symbol covered, keeping its antialiased edges.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
  }
  image.setDevicePixelRatio(ratio);
  return image;
}

}  // namespace halcyte::overlay
