// libFuzzer entry over the MCP request line checks (mcp_request_line_fuzz_check_test_support.h);
// its seed corpus is testing/corpus/mcp_request_line, replayed by the unit tests.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "halcyte/mcp/mcp_request_line_fuzz_check_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // SAFETY: libFuzzer hands a readable buffer of `size` bytes.
  halcyte::fuzz::mcpRequestLine(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
