#pragma once

// One row of a profile list as the menus offer it (the File menu's profile
// submenu and the profile chip's neighbours). Two entries are equal only
// when every field is.

#include <optional>
#include <string>

#include "Platform/core/uuid.h"
#include "SandboxEngine/vmconfig/profile_enums.h"

namespace halcyte {

struct ProfileMenuEntry {
  UUID id;
  std::string name;
  std::optional<ProfileColor> color;
  bool isManaged = false;
  bool isPersistent = false;
  bool isCurrent = false;      // the profile is the `current` one of the query
  bool hasOpenWindow = false;  // a session that is not closing runs it
  bool operator==(const ProfileMenuEntry&) const = default;
};

}  // namespace halcyte
