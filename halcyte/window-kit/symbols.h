#pragma once

// The symbols of the application's windows, by their symbol names
// ("checkmark", "doc.on.doc"): bundled SVGs drawn in one colour. A name
// without an SVG draws nothing. Later windows add their names to the table.

#include <QColor>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;

namespace halcyte::Symbols {

// True when `name` has a bundled SVG.
bool has(const QString& name);

// The symbol tinted `color`, `size` points square at `devicePixelRatio`.
// A null pixmap for an unknown name.
QPixmap pixmap(const QString& name, const QColor& color, double size, qreal devicePixelRatio);

// Draws the symbol tinted `color` into `rect` (points) at the painter's resolution.
void paint(QPainter& painter, const QString& name, const QRectF& rect, const QColor& color);

}  // namespace halcyte::Symbols
