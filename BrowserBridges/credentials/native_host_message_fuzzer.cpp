// libFuzzer entry over the native host message checks (native_host_message_fuzz_check_test_support.h);
// its seed corpus is testing/corpus/native_host_message, replayed by the unit tests.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BrowserBridges/credentials/native_host_message_fuzz_check_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // SAFETY: libFuzzer hands a readable buffer of `size` bytes.
  halcyte::fuzz::nativeHostMessage(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
