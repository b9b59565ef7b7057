#pragma once

// The application's icon: the brand mark in white on the brand backdrop, in
// a rounded square. Every window carries it (QApplication::setWindowIcon),
// and the desktop gets the same pictures from the icon theme folders
// (resources/hicolor, installed with the desktop entry).

#include <QIcon>
#include <QImage>
#include <array>

namespace halcyte::AppIcon {

// The sizes drawn, and installed into the icon theme.
inline constexpr std::array<int, 7> sizes = {16, 24, 32, 48, 64, 128, 256};

// The icon drawn `size` pixels square, transparent outside the rounded square.
QImage render(int size);

// Every size of `sizes`.
QIcon icon();

}  // namespace halcyte::AppIcon
