// libFuzzer entry over the malware-scan reply checks (virus_total_reply_fuzz_check_test_support.h);
// its seed corpus is testing/corpus/virus_total_reply, replayed by the unit tests.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BrowserBridges/files/virus_total_reply_fuzz_check_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // SAFETY: libFuzzer hands a readable buffer of `size` bytes.
  halcyte::fuzz::virusTotalReply(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
