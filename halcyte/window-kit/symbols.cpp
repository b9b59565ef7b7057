/*
 * Turns symbol names into tinted pixmaps, using a fixed table of SVG resources and a cache of
 * parsed renderers. paint works out the resolution and calls pixmap, which asks renderer for the
 * SVG, as has does. An unlisted name and an SVG that fails to load both end as a null renderer, so
 * has is false, pixmap is null and paint draws nothing. Only the parsed SVGs are cached; the
 * pixmap is drawn anew on each call.
 */
#include "halcyte/window-kit/symbols.h"

#include <QPaintDevice>
#include <QPainter>
#include <QSvgRenderer>
#include <algorithm>
#include <cmath>
#include <map>
#include <memory>

namespace halcyte::Symbols {
namespace {

// Symbol name to its SVG in the resources.
const std::map<QString, QString>& table() {
  // Built on the first call. Each file is the name plus ".svg", but a name must be listed here to
  // be found, as no path is derived from the name.
  static const std::map<QString, QString> files = {
      {"arrow.right", "arrow.right.svg"},
      {"arrow.up.arrow.down", "arrow.up.arrow.down.svg"},
      {"bolt.fill", "bolt.fill.svg"},
      {"bolt.horizontal", "bolt.horizontal.svg"},
      {"building.2", "building.2.svg"},
      {"building.2.fill", "building.2.fill.svg"},
      {"cable.connector", "cable.connector.svg"},
      {"checkmark", "checkmark.svg"},
      {"checkmark.circle.fill", "checkmark.circle.fill.svg"},
      {"circle.dotted", "circle.dotted.svg"},
      {"chevron.right", "chevron.right.svg"},
      {"chevron.up.chevron.down", "chevron.up.chevron.down.svg"},
      {"clock.arrow.circlepath", "clock.arrow.circlepath.svg"},
      {"cpu.fill", "cpu.fill.svg"},
      {"cylinder", "cylinder.svg"},
      {"display", "display.svg"},
      {"doc.on.doc", "doc.on.doc.svg"},
      {"doc.richtext", "doc.richtext.svg"},
      {"doc.text.magnifyingglass", "doc.text.magnifyingglass.svg"},
      {"exclamationmark", "exclamationmark.svg"},
      {"exclamationmark.triangle.fill", "exclamationmark.triangle.fill.svg"},
      {"gearshape.fill", "gearshape.fill.svg"},
      {"globe", "globe.svg"},
      {"hand.raised.fill", "hand.raised.fill.svg"},
      {"house", "house.svg"},
      {"info.circle.fill", "info.circle.fill.svg"},
      {"internaldrive.fill", "internaldrive.fill.svg"},
      {"key.fill", "key.fill.svg"},
      {"keyboard.fill", "keyboard.fill.svg"},
      {"lock.doc.fill", "lock.doc.fill.svg"},
      {"lock.fill", "lock.fill.svg"},
      {"lock.shield.fill", "lock.shield.fill.svg"},
      {"macwindow.on.rectangle", "macwindow.on.rectangle.svg"},
      {"magnifyingglass", "magnifyingglass.svg"},
      {"mappin", "mappin.svg"},
      {"minus.circle", "minus.circle.svg"},
      {"network", "network.svg"},
      {"paperplane.fill", "paperplane.fill.svg"},
      {"person.crop.circle.badge.questionmark", "person.crop.circle.badge.questionmark.svg"},
      {"person.crop.rectangle.stack.fill", "person.crop.rectangle.stack.fill.svg"},
      {"person.fill", "person.fill.svg"},
      {"pin", "pin.svg"},
      {"pin.fill", "pin.fill.svg"},
      {"plus", "plus.svg"},
      {"plus.circle", "plus.circle.svg"},
      {"puzzlepiece.extension", "puzzlepiece.extension.svg"},
      {"puzzlepiece.extension.fill", "puzzlepiece.extension.fill.svg"},
      {"rectangle.and.pencil.and.ellipsis", "rectangle.and.pencil.and.ellipsis.svg"},
      {"rectangle.stack", "rectangle.stack.svg"},
      {"scissors", "scissors.svg"},
      {"shield.fill", "shield.fill.svg"},
      {"shield.lefthalf.filled", "shield.lefthalf.filled.svg"},
      {"shield.righthalf.filled", "shield.righthalf.filled.svg"},
      {"slider.horizontal.3", "slider.horizontal.3.svg"},
      {"sparkles", "sparkles.svg"},
      {"speaker.fill", "speaker.fill.svg"},
      {"speaker.wave.2.fill", "speaker.wave.2.fill.svg"},
      {"speaker.wave.3.fill", "speaker.wave.3.fill.svg"},
      {"square.and.arrow.up", "square.and.arrow.up.svg"},
      {"square.stack.3d.up.fill", "square.stack.3d.up.fill.svg"},
      {"terminal.fill", "terminal.fill.svg"},
      {"trash", "trash.svg"},
      {"wifi", "wifi.svg"},
      {"wrench.and.screwdriver.fill", "wrench.and.screwdriver.fill.svg"},
      {"xmark.circle.fill", "xmark.circle.fill.svg"},
  };
  return files;
}

// Parsed once per symbol; main thread only, like every widget.
QSvgRenderer* renderer(const QString& name) {
  // The cache owns the renderers for the rest of the run, so callers may use the returned pointer
  // but must not delete it.
  static std::map<QString, std::unique_ptr<QSvgRenderer>> cache;
  auto entry = table().find(name);
  if (entry == table().end()) return nullptr;
  // Reached only for listed names, so unknown ones do not grow the cache.
  auto& slot = cache[name];
  if (!slot) slot = std::make_unique<QSvgRenderer>(QStringLiteral(":/icons/") + entry->second);
  // A renderer that failed to load stays in its slot: it is not parsed again and gives null each
  // time.
  return slot->isValid() ? slot.get() : nullptr;
}

}  // namespace

// Loads the SVG on first use, so true means that it parsed, not merely that the name is listed.
bool has(const QString& name) { return renderer(name) != nullptr; }

QPixmap pixmap(const QString& name, const QColor& color, double size, qreal devicePixelRatio) {
  auto* svg = renderer(name);
  // Rounded up so that the image is not short of detail: 13 points at ratio 1.5 is 19.5, hence 20
  // pixels. A zero or negative size gives a null pixmap.
  int pixels = static_cast<int>(std::ceil(size * devicePixelRatio));
  if (svg == nullptr || pixels <= 0) return {};
  QPixmap image(pixels, pixels);
  image.fill(Qt::transparent);
  {
    // This works in raw pixels, as the device pixel ratio is set only after the painter's scope
    // has ended.
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    svg->render(&painter, QRectF(0, 0, pixels, pixels));
    // Keep the SVG's coverage, replace its colour.
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    // SourceIn multiplies the colour by the alpha already drawn, so smooth edges stay smooth,
    // empty areas stay transparent and a translucent colour gives a translucent symbol.
    painter.fillRect(image.rect(), color);
  }
  image.setDevicePixelRatio(devicePixelRatio);
  return image;
}

void paint(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color) {
  // Device pixels per point: the device's ratio, or the painter's own scale
  // when a widget is rendered into a larger image.
  QTransform toDevice = painter.deviceTransform();
  // The determinant is the factor by which areas grow, so its root is the scale per axis: a
  // painter scaled by 2 has determinant 4 and gives 2. abs covers mirrored painters, whose
  // determinant is negative. Taking the larger value, not the product, avoids counting a scale
  // twice where both report it.
  qreal ratio = std::max(painter.device() != nullptr ? painter.device()->devicePixelRatioF() : 1.0,
                         std::sqrt(std::abs(toDevice.determinant())));
  double side = std::min(rect.width(), rect.height());  // square, centred in the rectangle
  QPixmap image = pixmap(name, color, side, ratio);
  // Covers an empty `rect` as well as an unknown name.
  if (image.isNull()) return;
  // In a 30 by 20 rectangle the side is 20, leaving 5 points free on the left and right.
  QRectF square(rect.center().x() - side / 2, rect.center().y() - side / 2, side, side);
  // The target is in points and the source in image pixels. Naming both fits the rounded-up image
  // exactly into the square.
  painter.drawPixmap(square, image, QRectF(image.rect()));
}

}  // namespace halcyte::Symbols
