/*
 * Copies the attached policy's warnings and, under enforced binaries, erases one from the copy,
 * leaving the shared policy unchanged.
 */
#include "SandboxEngine/egress/sandbox_warnings.h"

#include "SandboxEngine/policy/binaries_warning.h"

namespace halcyte {

std::vector<std::string> sandboxWarnings(const EgressPolicy& policy) {
  if (!policy.vizaRovav()) return {};
  std::vector<std::string> warnings = policy.vizaRovav()->warnings;
  if (policy.enforceBinaries) std::erase(warnings, vizarovav::kBinariesNotEnforcedWarning);
  return warnings;
}

}  // namespace halcyte
