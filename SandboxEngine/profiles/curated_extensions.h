#pragma once

// The recommended extensions offered in the settings window.

#include <vector>

#include "SandboxEngine/vmconfig/user_extension.h"

namespace halcyte {

struct CuratedExtensions {
  // Built once per process, each with a fresh id, enabled and curated.
  static const std::vector<UserExtension>& all();
};

}  // namespace halcyte
