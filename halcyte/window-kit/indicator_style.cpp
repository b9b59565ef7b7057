/*
 * Paints check box and radio button indicators itself when the option carries a dark palette, and
 * passes every other call to the wrapped base style. Colours are worked out from the option's
 * palette and state flags on each call, so the style keeps no state of its own. Installation
 * rebuilds the application's current style by name and wraps it.
 */
#include "halcyte/window-kit/indicator_style.h"

#include <algorithm>

#include <QApplication>
#include <QPainter>
#include <QPainterPath>
#include <QStyleOption>

#include "halcyte/window-kit/brand.h"

namespace halcyte {
namespace {

// Scales the alpha the colour already has instead of replacing it: alpha 0.5 at opacity 0.5 gives
// 0.25.
QColor faded(QColor color, double opacity) {
  color.setAlphaF(static_cast<float>(color.alphaF() * opacity));
  return color;
}

}  // namespace

IndicatorStyle::IndicatorStyle(const QString& baseStyle) : QProxyStyle(baseStyle) {}

void IndicatorStyle::drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                                   const QWidget* widget) const {
  bool radio = element == PE_IndicatorRadioButton;
  if ((!radio && element != PE_IndicatorCheckBox) || Brand::schemeOf(option->palette) != Brand::Scheme::dark) {
    QProxyStyle::drawPrimitive(element, option, painter, widget);
    return;
  }
  const QPalette& palette = option->palette;
  const State state = option->state;
  const double opacity = (state & State_Enabled) ? 1.0 : 0.45;
  QColor fill = palette.color(QPalette::Button);
  if (state & State_Sunken) fill = fill.lighter(130);
  QColor ring = faded(palette.color(QPalette::WindowText), 0.5 * opacity);
  // Needs both flags, so focus without keyboard navigation keeps the plain ring.
  if ((state & State_HasFocus) && (state & State_KeyboardFocusChange)) ring = palette.color(QPalette::Highlight);
  QColor mark = faded(palette.color(QPalette::Text), 0.9 * opacity);

  int side = std::min(option->rect.width(), option->rect.height());
  // The one-pixel pen straddles the box's edge, so a 16-pixel side takes a 15-pixel box to stay
  // inside the rectangle.
  QRectF box(0, 0, side - 1, side - 1);
  box.moveCenter(QRectF(option->rect).center());

  painter->save();
  painter->setRenderHint(QPainter::Antialiasing, true);
  painter->setPen(QPen(ring, 1));
  painter->setBrush(faded(fill, opacity));
  if (radio) {
    painter->drawEllipse(box);
    if (state & State_On) {
      double radius = box.width() / 4.6;
      painter->setPen(Qt::NoPen);
      painter->setBrush(mark);
      painter->drawEllipse(box.center(), radius, radius);
    }
  } else {
    painter->drawRoundedRect(box, 2, 2);
    QRectF inner = box.adjusted(box.width() * 0.22, box.height() * 0.22, -box.width() * 0.22, -box.height() * 0.22);
    // A 16-pixel side gives a 2-pixel mark; under 12 pixels the width stays at 1.5.
    painter->setPen(QPen(mark, std::max(1.5, side / 8.0), Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter->setBrush(Qt::NoBrush);
    // Tested before the checked state, so a partly checked box shows a dash.
    if (state & State_NoChange) {
      painter->drawLine(QPointF(inner.left(), inner.center().y()), QPointF(inner.right(), inner.center().y()));
    } else if (state & State_On) {
      QPainterPath check;
      check.moveTo(inner.left(), inner.center().y());
      check.lineTo(inner.left() + inner.width() * 0.38, inner.bottom());
      check.lineTo(inner.right(), inner.top());
      painter->drawPath(check);
    }
  }
  painter->restore();
}

void IndicatorStyle::install() {
  // Without this check a second call would put one proxy on top of another.
  if (dynamic_cast<IndicatorStyle*>(QApplication::style())) return;
  QApplication::setStyle(new IndicatorStyle(QApplication::style()->name()));
}

}  // namespace halcyte
