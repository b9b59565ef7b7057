#pragma once

// The warning for a rule or provider profile that lists executables: they
// are recorded but, outside the strict sandbox, do not limit the rule.

#include <string_view>

namespace halcyte::vizarovav {

inline constexpr std::string_view kBinariesNotEnforcedWarning =
    "binaries: not enforced \u2014 each rule applies to every process in the VM (agents hold root in the guest, so "
    "process identity can't be trusted)";

}  // namespace halcyte::vizarovav
