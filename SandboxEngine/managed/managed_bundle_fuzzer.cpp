// libFuzzer entry over the managed-bundle checks (managed_bundle_fuzz_check_test_support.h);
// its seed corpus is testing/corpus/managed_bundle, replayed by the unit tests.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SandboxEngine/managed/managed_bundle_fuzz_check_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halcyte::fuzz::managedBundle(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
