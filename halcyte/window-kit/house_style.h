#pragma once

// The house style every window uses: fonts by point size and weight (a
// point is a logical pixel), the secondary and tertiary text colours, the
// system red and green, the prominent button, and the lookup of the
// windows' texts in the application's string table.

#include <QColor>
#include <QFont>
#include <QPalette>
#include <QString>

#include "halcyte/window-kit/brand.h"
#include "halcyte/window-kit/setup_text.h"

class QPushButton;
class QLabel;
class QWidget;

namespace halcyte::SetupStyle {

QFont font(double points, QFont::Weight weight = QFont::Normal);
QFont monospacedFont(double points);
// `widget`'s own font at `points`, bold or not.
QFont sized(const QWidget* widget, double points, bool bold = false);
// The caption size of small print.
inline constexpr double captionPoints = 10;

// Text less prominent than the palette's own, on its window: secondary keeps
// at least 4.29:1 contrast, tertiary at least 1.96:1, on any palette.
QColor secondary(const QPalette& palette);
QColor tertiary(const QPalette& palette);
QColor systemRed(Brand::Scheme scheme);
QColor systemGreen(Brand::Scheme scheme);

// A label's text colour.
void setTextColor(QLabel* label, const QColor& color);

// A large push button; prominent: filled with the accent, white label,
// `labelPadding` of extra space left and right of the label.
void styleButton(QPushButton* button, bool prominent, int labelPadding = 0);

// The text in the application's string table (the English text when it has none).
QString text(const SetupText& entry);
// A text built at run time (a status line, a step's name), looked up as a key.
QString runtimeText(const std::string& key);

}  // namespace halcyte::SetupStyle
