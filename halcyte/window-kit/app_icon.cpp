/*
 * Draws the application icon in code at a given pixel size and bundles the listed sizes into one
 * QIcon. The light scheme is fixed, so the icon stays the same whatever appearance is chosen.
 */
#include "halcyte/window-kit/app_icon.h"

#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/halcyte_mark.h"

namespace halcyte::AppIcon {

QImage render(int size) {
  QImage image(size, size, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  const QRectF square(0, 0, size, size);
  QPainterPath tile;
  tile.addRoundedRect(square, size * 0.22, size * 0.22);
  painter.fillPath(tile, Brand::backdrop(Brand::Scheme::light, square));
  // The mark takes three fifths of the width, centred.
  const double markWidth = size * 0.6;
  const double markHeight = markWidth / HalcyteMark::aspectRatio;
  painter.fillPath(HalcyteMark::path(QRectF((size - markWidth) / 2, (size - markHeight) / 2, markWidth, markHeight)),
                   Qt::white);
  return image;
}

QIcon icon() {
  QIcon icon;
  // QPixmap needs an existing QGuiApplication, so call this only after the application object is
  // built; render by itself works on a plain QImage.
  for (int size : sizes) icon.addPixmap(QPixmap::fromImage(render(size)));
  return icon;
}

}  // namespace halcyte::AppIcon
