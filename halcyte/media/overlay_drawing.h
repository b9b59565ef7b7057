#pragma once

// Drawing helpers shared by the preview overlays: fonts sized in pixels
// (the overlays lay themselves out from a pixel size alone), the colours
// of the previews, drop shadows and the bundled symbols.

#include <QColor>
#include <QFont>
#include <QImage>
#include <QPixmap>
#include <QRectF>
#include <QString>

class QPainter;
class QPaintDevice;
class QWidget;

namespace halcyte::overlay {

inline constexpr const char* kFontFamily = "Helvetica Neue";

// `family` at `pixels` pixels on `device`; a missing "Helvetica Neue"
// falls back to a Helvetica-metric face.
QFont font(const QString& family, double pixels, int weight, const QPaintDevice* device);
// The interface's text in `pixels` pixels.
QFont systemFont(double pixels, bool bold, const QPaintDevice* device);

// The view framework's standard red, and the previews' grey of 0.15.
QColor red();
QColor darkGrey();
// The window's secondary text colour at `opacity` of its own alpha.
QColor secondary(const QWidget* widget, double opacity = 1.0);

// Paints a shadow of `shape`'s alpha (`shape` drawn at `target`) in
// `color`, blurred by `radius` and moved by `offset`.
void drawShadow(QPainter& painter, const QImage& shape, const QRectF& target, const QColor& color, double radius,
                QPointF offset);

// A bundled symbol ("video.slash", "mic.fill", "trash", …) in one colour,
// `size` pixels square.
QPixmap symbol(const QString& name, const QColor& color, double size);

}  // namespace halcyte::overlay
