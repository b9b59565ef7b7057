#pragma once

// The small browser icons of the General page's browser menu: three wedges
// of the browser's colours around a white ring and a coloured core, drawn
// once per run into a 16-point image at 2 device pixels per point and
// served from a cache afterwards. Main thread only.

#include <QColor>
#include <QImage>
#include <QSizeF>
#include <array>

#include "SandboxEngine/vmconfig/profile_enums.h"

class QPainter;

namespace halcyte::BrowserGlyph {

// The browser's icon: 32 x 32 pixels, device pixel ratio 2. The same
// image (sharing its pixels) on every call for one choice.
const QImage& icon(BrowserChoice browser);

// Draws the glyph into the square of side `side` at the painter's origin:
// one wedge per segment colour, clockwise on screen from 12 o'clock, 120
// degrees each; a white disc of 0.58 of the radius; the core disc of 0.42.
void glyph(QPainter& painter, double side, const std::array<QColor, 3>& segments, const QColor& core);

// How many icons the cache holds.
std::size_t cachedCount();

}  // namespace halcyte::BrowserGlyph
