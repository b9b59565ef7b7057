#pragma once

// The brand's named colours and backdrop, shared by the setup window, the
// starting panel and the launch picker.

#include <QColor>
#include <QLinearGradient>
#include <QPalette>
#include <QRectF>
#include <optional>

namespace halcyte::Brand {

enum class Scheme { light, dark };

QColor blue();  // #5866FE
QColor sky();   // #93AEFF
QColor navy();  // #33497B
QColor ink();   // #1C274C

// Sky in a dark appearance, blue otherwise.
QColor accent(Scheme scheme);

// The appearance chosen for the whole application (the shots, the setup
// preview); none: each window follows its palette. Main thread only.
void setAppearance(std::optional<Scheme> scheme);
std::optional<Scheme> appearance();

// The scheme to draw in: the chosen appearance, else dark when the palette's
// window colour is dark.
Scheme schemeOf(const QPalette& palette);

// Top-to-bottom gradient over `rect`: navy to ink when dark, blue to
// (0.29, 0.34, 0.93) otherwise.
QLinearGradient backdrop(Scheme scheme, const QRectF& rect);

}  // namespace halcyte::Brand
