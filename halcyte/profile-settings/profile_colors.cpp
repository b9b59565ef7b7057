/*
 * Turns a profile colour into a fixed RGB value, a translated name or a round icon. The icon takes
 * its fill from the same table that color() returns, so a changed value shows in both. Nothing is
 * cached: each call works from its arguments alone.
 */
#include "halcyte/profile-settings/profile_colors.h"

#include <QCoreApplication>
#include <QIcon>
#include <QPainter>
#include <QPixmap>

namespace halcyte::ProfileColors {

QColor color(ProfileColor color, Brand::Scheme scheme) {
  // The application's system colour table: the light values the session
  // window's border uses, the dark values of the profile menus.
  bool dark = scheme == Brand::Scheme::dark;
  switch (color) {
    case ProfileColor::blue:
      return dark ? QColor(0x0a, 0x84, 0xff) : QColor(0x00, 0x7a, 0xff);
    case ProfileColor::red:
      return dark ? QColor(0xff, 0x45, 0x3a) : QColor(0xff, 0x3b, 0x30);
    case ProfileColor::green:
      return dark ? QColor(0x30, 0xd1, 0x58) : QColor(0x28, 0xcd, 0x41);
    case ProfileColor::orange:
      return dark ? QColor(0xff, 0x9f, 0x0a) : QColor(0xff, 0x95, 0x00);
    case ProfileColor::purple:
      return dark ? QColor(0xbf, 0x5a, 0xf2) : QColor(0xaf, 0x52, 0xde);
    case ProfileColor::pink:
      return dark ? QColor(0xff, 0x37, 0x5f) : QColor(0xff, 0x2d, 0x55);
    case ProfileColor::teal:
      return dark ? QColor(0x40, 0xc8, 0xe0) : QColor(0x59, 0xad, 0xc4);
    case ProfileColor::gray:
      return QColor(0x8e, 0x8e, 0x93);
  }
  // The switch has no default, so a compiler can warn about a colour without a case. A value
  // outside the cases ends up gray.
  return QColor(0x8e, 0x8e, 0x93);
}

QString label(ProfileColor color) {
  std::string raw(rawValue(color));
  // The cast matters because std::toupper is undefined for a negative char.
  if (!raw.empty()) raw[0] = char(std::toupper(static_cast<unsigned char>(raw[0])));
  return QCoreApplication::translate("ProfileColor", raw.c_str());
}

QIcon swatch(ProfileColor value, Brand::Scheme scheme, int size) {
  QIcon icon;
  // Size 10 yields pixmaps of 10 and 20 pixels. The device pixel ratio lets both be painted in the
  // same 10 by 10 coordinates.
  for (qreal ratio : {1.0, 2.0}) {
    QPixmap pixmap(QSize(size, size) * ratio);
    pixmap.setDevicePixelRatio(ratio);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(value, scheme));
    painter.drawEllipse(QRectF(0, 0, size, size));
    // Painting must end before the icon takes its copy of the pixmap.
    painter.end();
    icon.addPixmap(pixmap);
  }
  return icon;
}

}  // namespace halcyte::ProfileColors
