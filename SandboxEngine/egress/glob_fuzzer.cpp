// libFuzzer entry point; the checks live in egress_fuzz_checks_test_support.cpp so that the
// seed corpus is replayed by the unit tests as well.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SandboxEngine/egress/egress_fuzz_checks_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  halcyte::fuzz::glob(std::string_view(reinterpret_cast<const char*>(data), size));  // fuzzer bytes viewed as text
  return 0;
}
