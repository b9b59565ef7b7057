/*
 * Maps a profile colour to a fixed RGB value for light or dark appearance and paints the profile
 * dot with it. dotImage() asks isDark() which of the two applies to the given palette, then fills
 * an oval in that colour, or strokes a ring when there is no colour.
 */
#include "halcyte/chrome/views/profile_swatch.h"

#include <QPainter>
#include <QPalette>
#include <cmath>

#include "halcyte/chrome/views/chrome_palette.h"

namespace halcyte::ProfileSwatch {

QColor color(ProfileColor color, bool dark) {
  switch (color) {
    case ProfileColor::blue:
      return dark ? QColor(10, 132, 255) : QColor(0, 122, 255);
    case ProfileColor::red:
      return dark ? QColor(255, 69, 58) : QColor(255, 59, 48);
    case ProfileColor::green:
      return dark ? QColor(48, 209, 88) : QColor(52, 199, 89);
    case ProfileColor::orange:
      return dark ? QColor(255, 159, 10) : QColor(255, 149, 0);
    case ProfileColor::purple:
      return dark ? QColor(191, 90, 242) : QColor(175, 82, 222);
    case ProfileColor::pink:
      return dark ? QColor(255, 55, 95) : QColor(255, 45, 85);
    case ProfileColor::teal:
      return dark ? QColor(64, 200, 224) : QColor(48, 176, 199);
    case ProfileColor::gray:
      return dark ? QColor(152, 152, 157) : QColor(142, 142, 147);
  }
  // Reached when the value matches none of the enumerators, for example after a cast from an
  // integer; it equals the light gray.
  return QColor(142, 142, 147);
}

bool isDark(const QPalette& palette) {
  return palette.color(QPalette::Window).lightnessF() < palette.color(QPalette::WindowText).lightnessF();
}

QPixmap dotImage(std::optional<ProfileColor> profileColor, int diameter, qreal devicePixelRatio,
                 const QPalette& palette) {
  // Rounds up so that a fractional ratio does not cut the dot off: 11 points at 1.25 are 13.75,
  // hence 14 pixels. The minimum of 1 below avoids a null pixmap, which could not be painted on.
  int pixels = static_cast<int>(std::ceil(diameter * devicePixelRatio));
  QPixmap image(std::max(1, pixels), std::max(1, pixels));
  // Set before the painter is opened, so the drawing below is in points.
  image.setDevicePixelRatio(devicePixelRatio);
  image.fill(Qt::transparent);
  QPainter painter(&image);
  painter.setRenderHint(QPainter::Antialiasing);
  QRectF oval = QRectF(0, 0, diameter, diameter).adjusted(1, 1, -1, -1);
  if (profileColor) {
    painter.setPen(Qt::NoPen);
    painter.setBrush(color(*profileColor, isDark(palette)));
    painter.drawEllipse(oval);
  } else {
    // The 1-point ring lies inside the oval's outline.
    painter.setPen(QPen(ChromePalette::tertiary(palette), 1));
    painter.setBrush(Qt::NoBrush);
    // The pen straddles its path, so the path moves in by half the pen's width: for 12 points it
    // runs from 1.5 to 10.5 and the stroke covers 1 to 2 on the left.
    painter.drawEllipse(oval.adjusted(0.5, 0.5, -0.5, -0.5));
  }
  return image;
}

}  // namespace halcyte::ProfileSwatch
