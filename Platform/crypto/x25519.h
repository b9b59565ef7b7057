#pragma once

// X25519 key agreement (RFC 7748) over OpenSSL 3. Keys travel as their 32-byte
// raw forms.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

class X25519PrivateKey {
 public:
  static constexpr std::size_t kSize = 32;

  // A new key from the system's secure random generator.
  static X25519PrivateKey generate();
  // Absent unless `raw` is exactly 32 bytes that OpenSSL accepts as a key.
  static std::optional<X25519PrivateKey> fromRaw(std::string_view raw);

  // The 32-byte private key: a secret, never to be logged.
  std::string raw() const;
  // The 32-byte public key.
  std::string publicKey() const;
  // The public key as 64 lower-case hexadecimal digits.
  std::string publicKeyHex() const;

  // The 32-byte shared secret with the peer's raw public key. Absent when the
  // peer key is refused or the agreement fails (OpenSSL refuses an all-zero
  // secret, the mark of a small-order peer key).
  std::optional<std::string> sharedSecret(std::string_view peerPublicKey) const;

 private:
  explicit X25519PrivateKey(void* key);
  std::shared_ptr<void> key_;  // EVP_PKEY, immutable once built
};

}  // namespace halcyte
