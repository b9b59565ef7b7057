#pragma once

// An antialiased ellipse outline drawn straight into an image's pixels. The
// brand header strokes four large, mostly clipped rings every frame; Qt's
// stroker flattens and rasterises each whole ellipse and hands its spans to a
// thread pool, which costs far more than the few thousand pixels a ring
// actually touches. This walks only the scanlines and columns of the stroke's
// band inside the image.

#include <QColor>
#include <QImage>
#include <QRectF>
#include <optional>

namespace halcyte {

struct EllipseDash {
  double on = 0, off = 0;  // lengths along the outline, in device pixels
};

// Strokes the ellipse inscribed in `rect` (device pixels) with a line
// `lineWidth` wide (device pixels), blending `color` source-over into `image`
// (ARGB32 premultiplied). A dash pattern starts at the rightmost point and runs
// clockwise on screen, with flat ends.
void strokeEllipse(QImage& image, const QRectF& rect, double lineWidth, QColor color,
                   std::optional<EllipseDash> dash = std::nullopt);

}  // namespace halcyte
