// Frame parsing and the HTTP helpers over arbitrary guest bytes: never a
// crash, and a complete frame never claims more bytes than it was given.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "BrowserBridges/tabs-input/devtools_wire.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::string_view rest = bytes;
  while (!rest.empty()) {
    auto parsed = halcyte::DevToolsWire::parseFrame(rest, 1 << 20);
    if (parsed.status != halcyte::DevToolsWire::ParseStatus::complete) break;
    if (parsed.used == 0 || parsed.used > rest.size()) std::abort();
    rest.remove_prefix(parsed.used);
  }
  (void)halcyte::DevToolsWire::contentLength(bytes);
  (void)halcyte::DevToolsWire::splitHead(bytes);
  if (auto body = halcyte::DevToolsWire::httpBody(bytes)) (void)halcyte::DevToolsWire::webSocketPath(*body);
  return 0;
}
