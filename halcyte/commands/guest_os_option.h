#pragma once

// The `--os` option of `init` and `run`: "linux" or "macOS", in any case.

#include <cstdio>
#include <string>

#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

// An unknown value prints "Unknown OS '<value>'. Use 'linux' or 'macOS'." on
// `out` and throws CommandFailure (status 1).
GuestOS parseGuestOS(const std::string& text, std::FILE* out = stdout);

}  // namespace halcyte
