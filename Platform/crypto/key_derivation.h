#pragma once

// Key derivation over OpenSSL 3: HKDF with SHA-256 (RFC 5869) and PBKDF2 with
// HMAC-SHA256 (RFC 8018). Absent when OpenSSL refuses the inputs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

std::optional<std::string> hkdfSHA256(std::string_view inputKey, std::string_view salt, std::string_view info,
                                      std::size_t length);

std::optional<std::string> pbkdf2HMACSHA256(std::string_view password, std::string_view salt,
                                            std::uint32_t iterations, std::size_t length);

}  // namespace halcyte
