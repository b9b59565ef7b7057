#include "halcyte/window-kit/house_style.h"

#include <QApplication>
#include <QCoreApplication>
#include <QLabel>
#include <QPushButton>
#include <QWidget>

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

QColor secondary(const QPalette& palette) { return palette.color(QPalette::PlaceholderText); }

QColor tertiary(const QPalette& palette) {
  QColor color = palette.color(QPalette::WindowText);
  color.setAlphaF(0.32f);
  return color;
}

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
