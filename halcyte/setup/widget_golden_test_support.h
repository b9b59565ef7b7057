#pragma once

// A gtest fixture for golden images of widgets: the shot look in the chosen
// scheme, the brand clock pinned to a fixed instant, transitions off, the
// widget laid out at its own size (or a given one) and drawn at 2 device
// pixels per point.

#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include "halcyte/setup/transition.h"
#include "halcyte/window-kit/brand_clock.h"
#include "halcyte/window-kit/shot_look.h"
#include "testing/golden_image.h"

namespace halcyte {

class WidgetGoldenTest : public ::testing::TestWithParam<Brand::Scheme> {
 protected:
  // 2001-01-01 plus about 25 years: an instant where the rings spread out.
  static constexpr double fixedInstant = 788918400.7;

  void SetUp() override {
    ASSERT_TRUE(applyShotLook(GetParam())) << "DejaVu Sans missing (fonts-dejavu-core)";
    BrandClock::pin(fixedInstant);
    Transitions::setEnabled(false);
  }
  void TearDown() override {
    Transitions::setEnabled(true);
    BrandClock::pin(std::nullopt);
    Brand::setAppearance(std::nullopt);
  }

  const char* schemeName() const { return GetParam() == Brand::Scheme::dark ? "dark" : "light"; }

  // Renders `widget` and compares it with "halcyte/setup/goldens/<name>-<scheme>.png".
  ::testing::AssertionResult matchesGolden(QWidget& widget, const QString& name, QSize size = {}) {
    if (size.isValid()) {
      widget.resize(size);
    } else {
      widget.adjustSize();
    }
    widget.setAttribute(Qt::WA_DontShowOnScreen);
    widget.show();
    QApplication::processEvents();
    QImage image = renderToImage(widget, 2);
    widget.hide();
    return testing::matchesGolden(image, "halcyte/setup/goldens/" + name + "-" + schemeName() + ".png");
  }
};

}  // namespace halcyte
