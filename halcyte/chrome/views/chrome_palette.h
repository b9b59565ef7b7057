#pragma once

// The chrome's semantic colours from the widget's QPalette, so that they
// follow the light or dark appearance: secondary and tertiary text, the
// accent, the text background and the strip's gray fill.

#include <QColor>
#include <QPalette>

namespace halcyte::ChromePalette {

inline QColor withAlpha(QColor color, double alpha) {
  color.setAlphaF(static_cast<float>(alpha));
  return color;
}
inline QColor primary(const QPalette& p) { return p.color(QPalette::WindowText); }
inline QColor secondary(const QPalette& p) { return withAlpha(p.color(QPalette::WindowText), 0.55); }
inline QColor tertiary(const QPalette& p) { return withAlpha(p.color(QPalette::WindowText), 0.3); }
inline QColor accent(const QPalette& p) { return p.color(QPalette::Highlight); }
inline QColor textBackground(const QPalette& p) { return p.color(QPalette::Base); }
// The system gray at 18%, as the tab strip's capsule and the profile chip use it.
inline QColor grayFill() { return QColor(142, 142, 147, 46); }

}  // namespace halcyte::ChromePalette
