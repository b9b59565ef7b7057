#pragma once

// How a profile's colour is drawn in the profile windows: the system colour
// of the same name for the appearance, and its display name.

#include <QColor>
#include <QIcon>
#include <QString>
#include <optional>

#include "SandboxEngine/profiles/profile.h"
#include "halcyte/window-kit/brand.h"

namespace halcyte::ProfileColors {

// The system colour named like `color`, in its light or dark variant.
QColor color(ProfileColor color, Brand::Scheme scheme);
// The colour's label ("Blue"), through the string table.
QString label(ProfileColor color);
// A filled circle of the colour, `size` points across, for menus.
QIcon swatch(ProfileColor color, Brand::Scheme scheme, int size = 10);

}  // namespace halcyte::ProfileColors
