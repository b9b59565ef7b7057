#pragma once

// A profile colour as the chrome and the File menu draw it: the eight
// colours as one fixed palette for light and one for dark appearances, and
// the round dot of a profile (filled in its colour, or a hollow ring in the
// tertiary text colour without one), drawn at the device pixel ratio.

#include <QColor>
#include <QPixmap>
#include <optional>

#include "SandboxEngine/vmconfig/profile_enums.h"

namespace halcyte::ProfileSwatch {

QColor color(ProfileColor color, bool dark);
// Dark when the palette's window is darker than its text.
bool isDark(const QPalette& palette);

// A square dot image of `diameter` points at `devicePixelRatio`: the oval is
// the square inset by 1 point on every side.
QPixmap dotImage(std::optional<ProfileColor> color, int diameter, qreal devicePixelRatio, const QPalette& palette);

}  // namespace halcyte::ProfileSwatch
