/*
 * Maps the classifications' named colours to concrete ones for the light or dark scheme, and
 * builds the matching fonts. The palette overload only works out the scheme and hands over to the
 * table, so both give the same colours.
 */
#include "halcyte/trace-viewer/trace_palette.h"

#include <QFontDatabase>
#include <algorithm>

namespace halcyte {

QColor traceColor(NamedColor color, Brand::Scheme scheme) {
  bool dark = scheme == Brand::Scheme::dark;
  // Picks one of two opaque colours; the names with their own alpha are built directly below.
  auto pick = [dark](const char* light, const char* night) { return QColor(dark ? night : light); };
  switch (color) {
    case NamedColor::blue:
      return pick("#007AFF", "#0A84FF");
    case NamedColor::green:
      return pick("#28A745", "#32D74B");
    case NamedColor::orange:
      return pick("#FF8C00", "#FF9F0A");
    case NamedColor::red:
      return pick("#E5383B", "#FF453A");
    case NamedColor::purple:
      return pick("#9B4DCA", "#BF5AF2");
    case NamedColor::cyan:
      return pick("#1AAFD0", "#64D2FF");
    case NamedColor::yellow:
      return pick("#D4A106", "#FFD60A");
    case NamedColor::pink:
      return pick("#E8457A", "#FF375F");
    case NamedColor::mint:
      return pick("#00B5AD", "#63E6E2");
    case NamedColor::gray:
      return pick("#8E8E93", "#98989D");
    case NamedColor::white:
      return QColor(Qt::white);
    case NamedColor::primary:
      // The text colours are translucent, so the background shows through: 229 of 255 is about 90
      // percent.
      return dark ? QColor(255, 255, 255, 229) : QColor(0, 0, 0, 217);
    case NamedColor::secondary:
      return dark ? QColor(235, 235, 245, 153) : QColor(60, 60, 67, 153);
    case NamedColor::quaternary:
      return dark ? QColor(235, 235, 245, 64) : QColor(60, 60, 67, 46);
    case NamedColor::accent:
      return Brand::accent(scheme);
  }
  // Reached only by a value outside the named cases; each case above returns.
  return QColor(Qt::gray);
}

QColor traceColor(NamedColor color, const QPalette& palette) { return traceColor(color, Brand::schemeOf(palette)); }

QColor withOpacity(QColor color, double opacity) {
  // Multiplies the alpha already there, so secondary (153 of 255, or 0.6) at opacity 0.5 becomes
  // 0.3.
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

// Sizes round to whole pixels with a floor of 1, because Qt does not accept a pixel size of zero
// or less.
QFont traceFont(double points, QFont::Weight weight, bool monospaced) {
  QFont font = monospaced ? QFontDatabase::systemFont(QFontDatabase::FixedFont) : QFont();
  // The layout's sizes are points of one device-independent pixel each, so are the fonts'.
  font.setPixelSize(std::max(1, qRound(points)));
  font.setWeight(weight);
  return font;
}

}  // namespace halcyte
