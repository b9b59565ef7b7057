#pragma once

// The trace viewer's named colours in the light and dark palette: the one
// table that turns the classifications' NamedColor into a QColor. Shared
// with the flow graph.

#include <QColor>
#include <QFont>
#include <QPalette>

#include "halcyte/trace-viewer/trace_classification.h"
#include "halcyte/window-kit/brand.h"

namespace halcyte {

QColor traceColor(NamedColor color, Brand::Scheme scheme);
// In the scheme the palette shows (or the application's chosen appearance).
QColor traceColor(NamedColor color, const QPalette& palette);
// `color` at `opacity` (0 to 1) of its own alpha.
QColor withOpacity(QColor color, double opacity);

// The application font (or the fixed-pitch system font) `points` device-independent
// pixels tall, with `weight`.
QFont traceFont(double points, QFont::Weight weight = QFont::Normal, bool monospaced = false);

}  // namespace halcyte
