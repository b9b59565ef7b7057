#pragma once

// The GPU renderer's badge: a dark hexagon with a cyan rim and a white M,
// drawn from one 24 × 24 design grid (y upwards) at whatever size and
// device pixel ratio it is asked for, so it stays sharp on every screen.
// The title bar shows it at 22 points, the graphics menu at 18.

#include <QIcon>
#include <QIconEngine>
#include <QString>

class QPainter;

namespace halcyte::MetalRendererBadge {

// Names the Linux renderer, as the GPU settings' texts do.
QString accessibleText();

// The badge as an icon drawn on demand; `size` is its natural side in points.
QIcon image(int size);

// Draws the badge into `rect` (each axis scaled on its own).
void paint(QPainter& painter, const QRectF& rect);

}  // namespace halcyte::MetalRendererBadge
