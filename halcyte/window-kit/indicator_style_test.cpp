/*
 * Renders real buttons in the dark look and judges their indicators by measured pixel distance
 * from the window colour, not by comparing stored images. Each kind of button is built unchecked,
 * checked and disabled, and the three measurements are then held against fixed floors and against
 * each other.
 */
#include "halcyte/window-kit/indicator_style.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QRadioButton>
#include <QStyleOptionButton>
#include <functional>
#include <memory>

#include "halcyte/window-kit/shot_look.h"

namespace halcyte {
namespace {

// How far the indicator's most distinct pixel lies from the window colour
// behind it (the largest channel difference).
int contrastWithWindow(QAbstractButton& button, QStyle::SubElement indicator) {
  // The button is never shown, so nothing else gives it a size before it is grabbed.
  button.resize(button.sizeHint());
  QStyleOptionButton option;
  option.initFrom(&button);
  QRect rect = button.style()->subElementRect(indicator, &option, &button);
  // The style's rectangle indexes this image directly, which relies on one image pixel per logical
  // pixel.
  QImage image = button.grab().toImage();
  QColor window = button.palette().color(QPalette::Window);
  int most = 0;
  for (int y = rect.top(); y <= rect.bottom(); ++y) {
    for (int x = rect.left(); x <= rect.right(); ++x) {
      QColor pixel = image.pixelColor(x, y);
      // A pixel of (120, 90, 60) on a window of (30, 30, 30) counts as 90.
      most = std::max({most, std::abs(pixel.red() - window.red()), std::abs(pixel.green() - window.green()),
                       std::abs(pixel.blue() - window.blue())});
    }
  }
  return most;
}

// Unchecked and disabled indicators stand out from a dark window; disabled
// ones are fainter than enabled ones but still drawn.
TEST(IndicatorStyle, DarkIndicatorsStandOutAndShowTheirState) {
  ASSERT_TRUE(applyShotLook(Brand::Scheme::dark)) << "DejaVu Sans missing (fonts-dejavu-core)";
  // Any other style would make the measurements below say nothing about this one.
  ASSERT_NE(dynamic_cast<IndicatorStyle*>(QApplication::style()), nullptr);
  struct Case {
    const char* name;
    // A factory, because every state needs a fresh button of its own.
    std::function<std::unique_ptr<QAbstractButton>()> make;
    QStyle::SubElement indicator;
  };
  const Case cases[] = {
      {"radio button", [] { return std::make_unique<QRadioButton>("Bridged"); }, QStyle::SE_RadioButtonIndicator},
      {"check box", [] { return std::make_unique<QCheckBox>("Enable"); }, QStyle::SE_CheckBoxIndicator},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto unchecked = c.make();
    auto checked = c.make();
    checked->setCheckable(true);
    checked->setChecked(true);
    auto disabled = c.make();
    disabled->setEnabled(false);
    int plain = contrastWithWindow(*unchecked, c.indicator);
    int on = contrastWithWindow(*checked, c.indicator);
    int off = contrastWithWindow(*disabled, c.indicator);
    EXPECT_GE(plain, 40);
    EXPECT_GT(on, plain);  // the mark shows
    EXPECT_GE(off, 15);
    EXPECT_LT(off, plain);
  }
  // The appearance is shared beyond this test, so it is cleared for whatever runs next.
  Brand::setAppearance(std::nullopt);
}

}  // namespace
}  // namespace halcyte
