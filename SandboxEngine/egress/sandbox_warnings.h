#pragma once

// The warnings of a port's sandbox policy as they hold for that port.

#include <string>
#include <vector>

#include "SandboxEngine/egress/egress_policy.h"

namespace halcyte {

// The attached sandbox policy's warnings; under `enforceBinaries`, where
// executables decide every rule, without the one that says binaries are not
// enforced. Empty in rule mode.
std::vector<std::string> sandboxWarnings(const EgressPolicy& policy);

}  // namespace halcyte
