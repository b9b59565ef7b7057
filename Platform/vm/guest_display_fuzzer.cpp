// libFuzzer entry over the guest display checks (guest_display_fuzz_check_test_support.h);
// its seed corpus is testing/corpus/guest_display, replayed by the unit tests.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "Platform/vm/guest_display_fuzz_check_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // SAFETY: libFuzzer hands a readable buffer of `size` bytes.
  halcyte::fuzz::guestDisplay(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
