/*
 * Turns a symbol name into a tinted glyph. The name leads through a fixed table to a bundled SVG,
 * whose parsed renderer is kept for later calls; paint() draws it into a transparent pixmap of the
 * size needed, recolours that and places it centred in the target rectangle.
 */
#include "halcyte/chrome/views/chrome_symbols.h"

#include <QPaintDevice>
#include <QPainter>
#include <QPixmap>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace halcyte::ChromeSymbols {
namespace {

// Symbol name to its SVG in the resources.
const std::map<QString, QString>& table() {
  static const std::map<QString, QString> files = {
      {"arrow.clockwise", ":/chrome-icons/arrow.clockwise.svg"},
      {"chevron.backward", ":/chrome-icons/chevron.backward.svg"},
      {"chevron.down", ":/chrome-icons/chevron.down.svg"},
      {"chevron.forward", ":/chrome-icons/chevron.forward.svg"},
      {"doc.on.doc", ":/icons/doc.on.doc.svg"},
      {"exclamationmark.triangle.fill", ":/chrome-icons/exclamationmark.triangle.fill.svg"},
      {"globe", ":/chrome-icons/globe.svg"},
      {"lock.fill", ":/chrome-icons/lock.fill.svg"},
      {"lock.shield.fill", ":/chrome-icons/lock.shield.fill.svg"},
      {"person.fill", ":/chrome-icons/person.fill.svg"},
      {"plus", ":/chrome-icons/plus.svg"},
      {"questionmark.circle.fill", ":/chrome-icons/questionmark.circle.fill.svg"},
      {"square.and.arrow.up", ":/chrome-icons/square.and.arrow.up.svg"},
      {"xmark", ":/chrome-icons/xmark.svg"},
  };
  return files;
}

// Parsed once per symbol; main thread only, like every widget.
QSvgRenderer* renderer(const QString& name) {
  static std::map<QString, std::unique_ptr<QSvgRenderer>> cache;
  // Checked before the cache is touched, so unknown names leave no empty slots behind.
  auto entry = table().find(name);
  if (entry == table().end()) return nullptr;
  auto& slot = cache[name];
  if (!slot) slot = std::make_unique<QSvgRenderer>(entry->second);
  // A file that fails to parse keeps its renderer too, so it is not parsed again on each paint.
  return slot->isValid() ? slot.get() : nullptr;
}

}  // namespace

bool has(const QString& name) { return renderer(name) != nullptr; }

void paint(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
  auto* svg = renderer(name);
  if (svg == nullptr) return;
  // Device pixels per point: the device's ratio, or the painter's own scale.
  qreal ratio = std::max(painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0,
                         std::sqrt(std::abs(painter.deviceTransform().determinant())));
  double side = std::min(rect.width(), rect.height());
  // Rounded up so the glyph is not rendered below the device's resolution: 10 points at a ratio of
  // 1.25 give 13 pixels.
  int pixels = static_cast<int>(std::ceil(side * ratio));
  if (pixels <= 0) return;
  QPixmap image(pixels, pixels);
  image.fill(Qt::transparent);
  {
    // Lives only in this block, so painting on the pixmap has ended before it is drawn.
    QPainter tint(&image);
    tint.setRenderHint(QPainter::Antialiasing);
    svg->render(&tint, QRectF(0, 0, pixels, pixels));
    tint.setCompositionMode(QPainter::CompositionMode_SourceIn);  // keep the coverage, replace the colour
    tint.fillRect(image.rect(), color);
  }
  // A 20 by 10 rectangle gets a 10 by 10 glyph, 5 points in from the left.
  QRectF square(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
  painter.drawPixmap(square, image, QRectF(image.rect()));
}

}  // namespace halcyte::ChromeSymbols
