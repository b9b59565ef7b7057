#pragma once

// Dotted text of IPv4 addresses held as 32-bit numbers (first octet most
// significant), and the prefix length of a mask, for log lines.

#include <bit>
#include <cstdint>
#include <string>

namespace halcyte {

inline std::string formatIPv4Address(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string(address >> 16 & 0xFF) + "." +
         std::to_string(address >> 8 & 0xFF) + "." + std::to_string(address & 0xFF);
}

// The number of leading one bits.
inline int prefixLength(std::uint32_t mask) { return std::countl_one(mask); }

}  // namespace halcyte
