// Secondary and tertiary text stay readable on the desktop's palette: the
// setup panes, the launch picker and a profile's settings pages, built as
// their shots build them, drawn on the house's light and dark looks and on a
// desktop dark palette that leaves the placeholder colour at the light
// default. Each label drawn in either colour is measured on the drawn pixels.

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPalette>
#include <QStyle>
#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <sstream>
#include <tuple>

#include "Platform/settings/user_defaults.h"
#include "halcyte/screenshots/manual_shots.h"
#include "halcyte/window-kit/house_style.h"
#include "halcyte/window-kit/shot_look.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

double channel(int value) {
  double v = value / 255.0;
  return v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4);
}

double luminance(QRgb pixel) {
  return 0.2126 * channel(qRed(pixel)) + 0.7152 * channel(qGreen(pixel)) + 0.0722 * channel(qBlue(pixel));
}

double contrast(QRgb a, QRgb b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// Breeze Dark as Qt's KDE platform theme reads it from kdeglobals: the
// roles it sets, over the light default palette (so PlaceholderText stays
// the light one).
QPalette desktopDarkPalette(QPalette palette) {
  const QColor window(42, 46, 50), view(27, 30, 32), button(49, 54, 59), text(252, 252, 252);
  for (auto [role, colour] : {std::pair{QPalette::Window, window}, {QPalette::WindowText, text},
                              {QPalette::Base, view}, {QPalette::AlternateBase, view}, {QPalette::Text, text},
                              {QPalette::Button, button}, {QPalette::ButtonText, text},
                              {QPalette::Highlight, QColor(61, 174, 233)}, {QPalette::HighlightedText, text},
                              {QPalette::ToolTipBase, button}, {QPalette::ToolTipText, text},
                              {QPalette::Link, QColor(29, 153, 243)}}) {
    palette.setColor(role, colour);
  }
  return palette;
}

struct Measure {
  double contrast = 0;
  std::string text;
};

// The weakest label drawn in `colour` (any colour when none is given): the
// contrast of its strongest pixel against its commonest one (its background).
// A label's colour is its foreground role's, whichever role that is.
std::optional<Measure> weakestLabel(QWidget& window, const QImage& image, std::optional<QColor> colour) {
  std::optional<Measure> weakest;
  for (auto* label : window.findChildren<QLabel*>()) {
    if (!label->isVisibleTo(&window) || label->text().isEmpty() ||
        (colour && label->palette().color(label->foregroundRole()) != *colour))
      continue;
    QRect area = QRect(label->mapTo(&window, QPoint(0, 0)) * 2, label->size() * 2) & image.rect();
    std::map<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
      for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    if (counts.size() < 2) continue;
    QRgb background = std::max_element(counts.begin(), counts.end(), [](auto& a, auto& b) {
                        return a.second < b.second;
                      })->first;
    double strongest = 1;
    for (auto& [pixel, count] : counts) strongest = std::max(strongest, contrast(pixel, background));
    if (!weakest || strongest < weakest->contrast) weakest = Measure{strongest, label->text().toStdString()};
  }
  return weakest;
}

TEST(TextContrast, SecondaryAndTertiaryTextReadOnEveryPalette) {
  struct Look {
    const char* name;
    Brand::Scheme scheme;
    bool desktopPalette;
  };
  const Look looks[] = {{"light", Brand::Scheme::light, false},
                        {"dark", Brand::Scheme::dark, false},
                        {"desktop dark, placeholder unset", Brand::Scheme::dark, true}};
  const char* shots[] = {"setup-welcome",        "setup-progress",       "setup-error",          "starting",
                         "launch-picker",        "profile-general",      "profile-media",
                         "profile-host-isolation", "profile-extensions", "profile-enterprise"};
  ManualShots::maskPreferences(UserDefaults::standard());
  std::ostringstream table;
  for (const auto& look : looks) {
    applyShotLook(look.scheme);
    if (look.desktopPalette) QApplication::setPalette(desktopDarkPalette(QApplication::style()->standardPalette()));
    const QPalette palette = QApplication::palette();
    bool sawSecondary = false;
    for (const char* shot : shots) {
      testing::TempDir scratch;
      auto window = ManualShots::makeWindow(shot, scratch.path());
      ASSERT_TRUE(window) << shot;
      window->move(-20000, -20000);
      window->show();
      ManualShots::pump(0.2);
      QImage image = renderToImage(*window, 2).convertToFormat(QImage::Format_RGB32);
      // What the house's light look has: 4.29:1, and 1.966:1 rounded down.
      // Every other label, in whatever colour a role gives it, reads at least
      // as well as tertiary text.
      for (auto [kind, colour, minimum] :
           {std::tuple<const char*, std::optional<QColor>, double>{"secondary", SetupStyle::secondary(palette), 4.29},
            {"tertiary", SetupStyle::tertiary(palette), 1.96},
            {"any", std::nullopt, 1.96}}) {
        auto weakest = weakestLabel(*window, image, colour);
        if (!weakest) continue;
        sawSecondary = sawSecondary || std::string(kind) == "secondary";
        table << look.name << " | " << shot << " | " << kind << " | " << weakest->contrast << "\n";
        EXPECT_GE(weakest->contrast, minimum) << look.name << ", " << shot << ", " << kind << ": \"" << weakest->text << "\"";
      }
    }
    EXPECT_TRUE(sawSecondary) << look.name << ": no label drawn in the secondary colour";
  }
  std::printf("%s", table.str().c_str());
}

}  // namespace
}  // namespace halcyte
