#pragma once

// AES-128 over OpenSSL 3 for peers that fix their own GCM layout: one raw
// block encryption (ECB, no padding) and GCM with a caller-chosen IV length
// (12 bytes, or 16 as some peers send, which SP 800-38D hashes into the
// pre-counter block), no additional data and 16-byte tags. Absent when
// OpenSSL refuses the inputs or, for opening, when the tag does not
// authenticate; a failed open yields no plaintext at all.

#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

inline constexpr std::size_t kAES128KeySize = 16;

struct GCMSealed {
  std::string ciphertext;
  std::string tag;  // 16 bytes
};

// The AES-128 encryption of one 16-byte block.
std::optional<std::string> aes128EncryptBlock(std::string_view key, std::string_view block);

std::optional<GCMSealed> aes128GCMSeal(std::string_view key, std::string_view iv, std::string_view plaintext);
std::optional<std::string> aes128GCMOpen(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                         std::string_view tag);

}  // namespace halcyte
