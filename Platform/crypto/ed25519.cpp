#include "Platform/crypto/ed25519.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

namespace halcyte {
namespace {

struct MDContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};
using MDContext = std::unique_ptr<EVP_MD_CTX, MDContextFree>;

EVP_PKEY* asKey(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

// Failures here mean OpenSSL itself is broken (out of memory, no Ed25519):
// no caller can go on safely with a key or a signature it did not get.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "[Crypto] %s failed\n", what);
  std::abort();
}

std::string rawKey(EVP_PKEY* key, bool privatePart) {
  std::string bytes(32, '\0');
  std::size_t length = bytes.size();
  auto* out = reinterpret_cast<unsigned char*>(bytes.data());
  int ok = privatePart ? EVP_PKEY_get_raw_private_key(key, out, &length)
                       : EVP_PKEY_get_raw_public_key(key, out, &length);
  if (ok != 1 || length != 32) fatal("EVP_PKEY_get_raw_key");
  return bytes;
}

}  // namespace

void Ed25519KeyDeleter::operator()(void* key) const { EVP_PKEY_free(static_cast<EVP_PKEY*>(key)); }

std::optional<Ed25519PublicKey> Ed25519PublicKey::fromRaw(std::string_view raw) {
  if (raw.size() != kSize) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                              reinterpret_cast<const unsigned char*>(raw.data()), raw.size());
  if (!key) return std::nullopt;
  return Ed25519PublicKey(key);
}

bool Ed25519PublicKey::verify(std::string_view message, std::string_view signature) const {
  if (signature.size() != kSignatureSize) return false;
  MDContext context(EVP_MD_CTX_new());
  if (!context) return false;
  if (EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, asKey(key_)) != 1) return false;
  // Ed25519 is a one-shot scheme: the whole message goes in one call.
  return EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

std::string Ed25519PublicKey::raw() const { return rawKey(asKey(key_), false); }

Ed25519PrivateKey Ed25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!key) fatal("Ed25519 key generation");
  return Ed25519PrivateKey(key);
}

std::optional<Ed25519PrivateKey> Ed25519PrivateKey::fromSeed(std::string_view seed) {
  if (seed.size() != kSeedSize) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                               reinterpret_cast<const unsigned char*>(seed.data()), seed.size());
  if (!key) return std::nullopt;
  return Ed25519PrivateKey(key);
}

std::string Ed25519PrivateKey::sign(std::string_view message) const {
  MDContext context(EVP_MD_CTX_new());
  if (!context || EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, asKey(key_)) != 1)
    fatal("EVP_DigestSignInit");
  std::string signature(Ed25519PublicKey::kSignatureSize, '\0');
  std::size_t length = signature.size();
  if (EVP_DigestSign(context.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1 ||
      length != signature.size())
    fatal("EVP_DigestSign");
  return signature;
}

Ed25519PublicKey Ed25519PrivateKey::publicKey() const {
  auto key = Ed25519PublicKey::fromRaw(rawKey(asKey(key_), false));
  if (!key) fatal("Ed25519 public key");
  return *key;
}

std::string Ed25519PrivateKey::seed() const { return rawKey(asKey(key_), true); }

}  // namespace halcyte
