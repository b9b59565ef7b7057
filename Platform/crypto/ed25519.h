#pragma once

// Ed25519 signatures (RFC 8032) over OpenSSL 3. Keys travel as raw bytes:
// 32-byte public keys, 32-byte private seeds, 64-byte signatures.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

struct Ed25519KeyDeleter {
  void operator()(void* key) const;  // EVP_PKEY_free
};

class Ed25519PublicKey {
 public:
  static constexpr std::size_t kSize = 32;
  static constexpr std::size_t kSignatureSize = 64;

  // Absent unless `raw` is exactly 32 bytes that OpenSSL accepts as a key.
  static std::optional<Ed25519PublicKey> fromRaw(std::string_view raw);

  // True only for a 64-byte signature of `message` by this key.
  bool verify(std::string_view message, std::string_view signature) const;
  std::string raw() const;

 private:
  explicit Ed25519PublicKey(void* key) : key_(key, Ed25519KeyDeleter{}) {}
  std::shared_ptr<void> key_;  // EVP_PKEY, immutable once built
};

class Ed25519PrivateKey {
 public:
  static constexpr std::size_t kSeedSize = 32;

  // A new key from the system's secure random generator.
  static Ed25519PrivateKey generate();
  // Absent unless `seed` is exactly 32 bytes.
  static std::optional<Ed25519PrivateKey> fromSeed(std::string_view seed);

  // The 64-byte signature of `message`.
  std::string sign(std::string_view message) const;
  Ed25519PublicKey publicKey() const;
  // The 32-byte seed: a secret, never to be logged.
  std::string seed() const;

 private:
  explicit Ed25519PrivateKey(void* key) : key_(key, Ed25519KeyDeleter{}) {}
  std::shared_ptr<void> key_;
};

}  // namespace halcyte
