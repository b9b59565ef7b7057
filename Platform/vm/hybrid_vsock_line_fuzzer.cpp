// Guest bytes in the hybrid-vsock handshake: the parser never crashes, and
// whatever it accepts is exactly the canonical line for that port.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "Platform/vm/hybrid_vsock_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  if (auto port = halcyte::hybrid_vsock::parseOkLine(line); port && halcyte::hybrid_vsock::okLine(*port) != line)
    std::abort();
  if (auto port = halcyte::hybrid_vsock::parseConnectLine(line);
      port && halcyte::hybrid_vsock::connectLine(*port) != line)
    std::abort();
  return 0;
}
