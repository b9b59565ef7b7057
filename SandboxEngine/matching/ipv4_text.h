#pragma once

// Strict IPv4 text, shared by the egress rules and the sandbox policy reader.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

// The strict dotted-quad reader: four decimal fields, no leading zeros, each <= 255.
std::optional<uint32_t> parseIPv4(std::string_view text);

// The dotted-quad text of a host-order address.
std::string ipv4String(uint32_t address);

}  // namespace halcyte
