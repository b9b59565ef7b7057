#pragma once

// The glyphs of the native chrome by their symbol names ("chevron.backward",
// "lock.fill"): bundled SVGs, one name-to-file table, drawn tinted in one
// colour at the painter's resolution. An unknown name draws nothing.

#include <QColor>
#include <QRectF>
#include <QString>

class QPainter;

namespace halcyte::ChromeSymbols {

bool has(const QString& name);

// Draws the symbol tinted `color`, square and centred in `rect` (points).
void paint(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color);

}  // namespace halcyte::ChromeSymbols
