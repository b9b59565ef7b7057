// Any text must give a policy or one fault, never a crash, a hang or
// unbounded memory; a policy read once reads again to the same value.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "SandboxEngine/policy/vizarovav_policy.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto policy = halcyte::VizaRovavPolicy::parse(text);
  if (policy.ok()) {
    auto again = halcyte::VizaRovavPolicy::parse(policy->source);
    if (!again.ok() || !(*again == *policy)) std::abort();
  } else {
    (void)policy.error().description();
  }
  return 0;
}
