// Feeds arbitrary bytes to the DNS parsers: every input must end (pointer
// loops included) without a crash or an out-of-bounds read.

#include <cstddef>
#include <cstdint>

#include "SandboxEngine/network/dns_snoop.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> message(data, size);
  (void)halcyte::DNSSnoop::parseResponse(message);
  (void)halcyte::DNSSnoop::parseQuery(message);
  return 0;
}
