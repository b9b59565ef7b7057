#pragma once

// AES-256 over OpenSSL 3: GCM (12-byte nonce, 16-byte tag appended to the
// ciphertext) and CBC with PKCS #7 padding. Absent when OpenSSL refuses the
// inputs, or, for opening, when the tag does not authenticate; a failed open
// yields no plaintext at all.

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

inline constexpr std::size_t kAES256KeySize = 32;
inline constexpr std::size_t kAESGCMNonceSize = 12;
inline constexpr std::size_t kAESGCMTagSize = 16;
inline constexpr std::size_t kAESBlockSize = 16;

// Ciphertext followed by the tag.
std::optional<std::string> aes256GCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                         std::string_view additionalData = {});
// `sealed` is ciphertext followed by the tag.
std::optional<std::string> aes256GCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                         std::string_view additionalData = {});

std::optional<std::string> aes256CBCEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext);

}  // namespace halcyte
