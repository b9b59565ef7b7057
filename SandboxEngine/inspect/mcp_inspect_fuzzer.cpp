// libFuzzer entry of the MCP inspection checks (mcp_fuzz_check_test_support.h).

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SandboxEngine/inspect/mcp_fuzz_check_test_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // SAFETY: libFuzzer hands `size` readable bytes at `data`.
  halcyte::fuzz::mcpInspection(std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
