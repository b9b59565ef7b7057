#pragma once

// The fixed look of screenshots and widget goldens: the Fusion style, fixed
// light or dark palettes and DejaVu Sans, so pictures do not depend on the
// desktop's theme or installed fonts. Needs a QApplication.

#include <QImage>
#include <QString>
#include <QWidget>

#include "halcyte/window-kit/brand.h"

namespace halcyte {

// Gives the application the fixed light or dark palette, with the dark
// scheme's check box and radio indicators, and makes `scheme` the brand's
// chosen appearance.
void applyAppearance(Brand::Scheme scheme);

// Applies the style, the appearance and the font to the application. False
// when the pinned font could not be loaded (pictures then fall back to
// another font).
bool applyShotLook(Brand::Scheme scheme);

// `widget` drawn at `scale` device pixels per point, with alpha.
QImage renderToImage(QWidget& widget, qreal scale);

// renderToImage written as a PNG to `path`, replacing an existing file;
// nothing is left behind when it fails (for example a missing directory).
bool renderToPNG(QWidget& widget, const QString& path, qreal scale);

}  // namespace halcyte
