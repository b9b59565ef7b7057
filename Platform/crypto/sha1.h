#pragma once

// SHA-1 and HMAC-SHA1 over OpenSSL 3, for formats that still require them
// (the PKCS #12 MAC). Never for new signatures or integrity checks of our own.

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

inline constexpr std::size_t kSHA1Size = 20;

// The 20-byte digest; absent when OpenSSL fails.
std::optional<std::string> sha1(std::string_view bytes);
std::optional<std::string> hmacSHA1(std::string_view key, std::string_view message);

}  // namespace halcyte
