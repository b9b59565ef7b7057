#pragma once

// The check box and radio button indicators in the dark scheme. The base
// style draws their ring from the window colour darkened, which in a dark
// palette is darker than the window itself, so an unchecked box or button
// all but vanishes. This proxy draws those two indicators with a ring and a
// fill that stand out from a dark window, fainter when disabled; the light
// scheme and every other element are left to the base style.

#include <QProxyStyle>

namespace halcyte {

class IndicatorStyle final : public QProxyStyle {
 public:
  // `baseStyle`: the name of the style to draw everything else (QStyleFactory key).
  explicit IndicatorStyle(const QString& baseStyle);

  void drawPrimitive(PrimitiveElement element, const QStyleOption* option, QPainter* painter,
                     const QWidget* widget = nullptr) const override;

  // Puts the application's current style under an IndicatorStyle, unless it already is one.
  static void install();
};

}  // namespace halcyte
