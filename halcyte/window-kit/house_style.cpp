#include "halcyte/window-kit/house_style.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>
#include <algorithm>
#include <cmath>

namespace halcyte::SetupStyle {

QFont font(double points, QFont::Weight weight) {
  QFont result = QApplication::font();
  result.setPixelSize(static_cast<int>(points + 0.5));
  result.setWeight(weight);
  return result;
}

QFont sized(const QWidget* widget, double points, bool bold) {
  QFont font = widget->font();
  font.setPointSizeF(points);
  font.setBold(bold);
  return font;
}

QFont monospacedFont(double points) {
  QFont result(QStringLiteral("DejaVu Sans Mono"));
  result.setStyleHint(QFont::Monospace);
  result.setPixelSize(static_cast<int>(points + 0.5));
  return result;
}

namespace {

// The contrast each keeps against the window, as the house's light look has
// it (secondary 4.29:1; tertiary 1.966:1, rounded down).
constexpr double secondaryContrast = 4.29;
constexpr double tertiaryContrast = 1.96;
constexpr float tertiaryAlpha = 0.32f;

double channel(double value) { return value <= 0.04045 ? value / 12.92 : std::pow((value + 0.055) / 1.055, 2.4); }

double luminance(const QColor& colour) {
  return 0.2126 * channel(colour.redF()) + 0.7152 * channel(colour.greenF()) + 0.0722 * channel(colour.blueF());
}

double contrast(const QColor& a, const QColor& b) {
  double la = luminance(a), lb = luminance(b);
  return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// `colour` as drawn over the opaque `under`, to whole 8-bit steps as a
// painter blends it.
QColor over(const QColor& colour, const QColor& under) {
  double a = colour.alphaF();
  auto blend = [a](int top, int bottom) { return static_cast<int>(std::lround(top * a + bottom * (1 - a))); };
  return QColor(blend(colour.red(), under.red()), blend(colour.green(), under.green()),
                blend(colour.blue(), under.blue()));
}

// The palette's text colour at `alpha`, or, when that falls short of
// `minimum` contrast against its window, at the least opacity that keeps it
// (one 8-bit step more, so that a pixel blended a step lighter still does;
// the text itself when even that falls short).
QColor fadedText(const QPalette& palette, float alpha, double minimum) {
  QColor text = palette.color(QPalette::WindowText), window = palette.color(QPalette::Window);
  text.setAlphaF(alpha);
  if (contrast(over(text, window), window) >= minimum) return text;
  int opacity = static_cast<int>(alpha * 255);
  for (; opacity < 255; ++opacity) {
    text.setAlpha(opacity);
    if (contrast(over(text, window), window) >= minimum) break;
  }
  text.setAlpha(std::min(opacity + 1, 255));
  return text;
}

}  // namespace

// The palette's placeholder colour when it reads as secondary text on the
// window: on the text's side of the window, with the contrast. A palette that
// leaves it at another scheme's default gets the text colour faded instead.
QColor secondary(const QPalette& palette) {
  QColor window = palette.color(QPalette::Window), text = palette.color(QPalette::WindowText);
  QColor placeholder = palette.color(QPalette::PlaceholderText);
  bool textSide = (luminance(over(placeholder, window)) > luminance(window)) == (luminance(text) > luminance(window));
  if (textSide && contrast(over(placeholder, window), window) >= secondaryContrast) return placeholder;
  return fadedText(palette, 0, secondaryContrast);
}

QColor tertiary(const QPalette& palette) { return fadedText(palette, tertiaryAlpha, tertiaryContrast); }

QColor systemRed(Brand::Scheme scheme) {
  return scheme == Brand::Scheme::dark ? QColor(0xFF, 0x45, 0x3A) : QColor(0xFF, 0x3B, 0x30);
}

QColor systemGreen(Brand::Scheme scheme) {
  return scheme == Brand::Scheme::dark ? QColor(0x30, 0xD1, 0x58) : QColor(0x34, 0xC7, 0x59);
}

void setTextColor(QLabel* label, const QColor& color) {
  QPalette palette = label->palette();
  palette.setColor(QPalette::WindowText, color);
  label->setPalette(palette);
}

void styleButton(QPushButton* button, bool prominent, int labelPadding) {
  button->setFont(font(13, prominent ? QFont::DemiBold : QFont::Normal));
  button->setMinimumHeight(30);
  if (!prominent) {
    QPalette colours = button->palette();
    QColor border = colours.color(QPalette::WindowText);
    border.setAlphaF(0.18f);
    button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: %2; border: 1px solid %3;"
                                         " border-radius: 7px; padding: 6px %4px; }"
                                         "QPushButton:pressed { background: %5; }")
                              .arg(colours.color(QPalette::Button).name(), colours.color(QPalette::ButtonText).name(),
                                   border.name(QColor::HexArgb))
                              .arg(12 + labelPadding)
                              .arg(colours.color(QPalette::Button).darker(110).name()));
    return;
  }
  QColor fill = Brand::blue(), pressed = fill.darker(115);
  button->setStyleSheet(QStringLiteral("QPushButton { background: %1; color: white; border: none; border-radius: 7px;"
                                       " padding: 6px %2px; }"
                                       "QPushButton:pressed { background: %3; }"
                                       "QPushButton:disabled { background: %4; }")
                            .arg(fill.name())
                            .arg(12 + labelPadding)
                            .arg(pressed.name())
                            .arg(fill.lighter(140).name()));
}

QString text(const SetupText& entry) { return QCoreApplication::translate("Setup", entry.source, entry.note); }

QString runtimeText(const std::string& key) { return QCoreApplication::translate("Setup", key.c_str()); }

}  // namespace halcyte::SetupStyle
