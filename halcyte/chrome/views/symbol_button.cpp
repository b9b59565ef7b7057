/*
 * Draws a fixed-size square button, choosing opacity and colour from its enabled and pressed state
 * at each paint.
 */
#include "halcyte/chrome/views/symbol_button.h"

#include <QPainter>

#include "halcyte/chrome/views/chrome_palette.h"
#include "halcyte/chrome/views/chrome_symbols.h"

namespace halcyte {

SymbolButton::SymbolButton(QString symbol, int frame, double symbolSize, double opacity, QWidget* parent)
    : QAbstractButton(parent), symbol_(std::move(symbol)), frame_(frame), symbolSize_(symbolSize), opacity_(opacity) {
  setFixedSize(frame, frame);
  setFocusPolicy(Qt::NoFocus);
}

void SymbolButton::paintEvent(QPaintEvent*) {
  QPainter painter(this);
  painter.setOpacity(isEnabled() ? opacity_ : opacity_ * 0.35);
  QColor color = ChromePalette::primary(palette());
  if (isDown()) color = ChromePalette::secondary(palette());
  // The subtraction is done in double, so halves survive: a 25 point frame with a 16 point symbol
  // starts at 4.5.
  QRectF square((width() - symbolSize_) / 2, (height() - symbolSize_) / 2, symbolSize_, symbolSize_);
  ChromeSymbols::paint(painter, symbol_, square, color);
}

}  // namespace halcyte
