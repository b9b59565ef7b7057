// Feeds arbitrary text to the GraphQL document reader: it must return
// operations or an error, never crash, hang or exhaust the stack.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "SandboxEngine/inspect/graphql_document.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto result = halcyte::GraphQLDocument::operations(text);
  if (result) {
    for (const auto& op : *result) {
      if (op.type.empty()) __builtin_trap();
    }
  }
  return 0;
}
