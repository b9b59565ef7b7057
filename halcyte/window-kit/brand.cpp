/*
 * Defines the brand colours and picks light or dark for drawing. A choice stored for the whole
 * process wins over the window's palette in schemeOf; accent and backdrop take the scheme as an
 * argument and do not consult that choice themselves.
 */
#include "halcyte/window-kit/brand.h"

namespace halcyte::Brand {

QColor blue() { return QColor::fromRgbF(0.34509803921568627f, 0.4f, 0.996078431372549f); }
QColor sky() { return QColor::fromRgbF(0.5764705882352941f, 0.6823529411764706f, 1.0f); }
QColor navy() { return QColor::fromRgbF(0.2f, 0.28627450980392155f, 0.4823529411764706f); }
QColor ink() { return QColor::fromRgbF(0.10980392156862745f, 0.15294117647058825f, 0.2980392156862745f); }

QColor accent(Scheme scheme) { return scheme == Scheme::dark ? sky() : blue(); }

namespace {
std::optional<Scheme>& chosenAppearance() {
  static std::optional<Scheme> scheme;
  return scheme;
}
}  // namespace

// Only stores the choice: nothing here tells widgets already on screen to repaint.
void setAppearance(std::optional<Scheme> scheme) { chosenAppearance() = scheme; }
std::optional<Scheme> appearance() { return chosenAppearance(); }

Scheme schemeOf(const QPalette& palette) {
  if (auto chosen = chosenAppearance()) return *chosen;
  // A lightness of exactly 0.5 counts as light.
  return palette.color(QPalette::Window).lightnessF() < 0.5 ? Scheme::dark : Scheme::light;
}

QLinearGradient backdrop(Scheme scheme, const QRectF& rect) {
  QLinearGradient gradient(rect.topLeft(), rect.bottomLeft());
  gradient.setColorAt(0, scheme == Scheme::dark ? navy() : blue());
  gradient.setColorAt(1, scheme == Scheme::dark ? ink() : QColor::fromRgbF(0.29f, 0.34f, 0.93f));
  return gradient;
}

}  // namespace halcyte::Brand
