#pragma once

// The brand's named colours and backdrop, shared by the setup window, the
// starting panel and the launch picker.

#include <QColor>
#include <QLinearGradient>
#include <QPalette>
#include <QRectF>

namespace halcyte::Brand {

enum class Scheme { light, dark };

QColor blue();  // #5866FE
QColor sky();   // #93AEFF
QColor navy();  // #33497B
QColor ink();   // #1C274C

// Sky in a dark appearance, blue otherwise.
QColor accent(Scheme scheme);

// The scheme a palette shows: dark when its window colour is dark. Used where
// no explicit appearance was chosen.
Scheme schemeOf(const QPalette& palette);

// Top-to-bottom gradient over `rect`: navy to ink when dark, blue to
// (0.29, 0.34, 0.93) otherwise.
QLinearGradient backdrop(Scheme scheme, const QRectF& rect);

}  // namespace halcyte::Brand
