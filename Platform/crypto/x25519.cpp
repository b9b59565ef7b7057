#include "Platform/crypto/x25519.h"

#include <openssl/evp.h>

#include <cstdio>
#include <cstdlib>

#include "Platform/core/encoding.h"

namespace halcyte {
namespace {

struct PKeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct PKeyContextFree {
  void operator()(EVP_PKEY_CTX* context) const { EVP_PKEY_CTX_free(context); }
};

EVP_PKEY* x25519AsKey(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "[Crypto] %s failed\n", what);
  std::abort();
}

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }

}  // namespace

X25519PrivateKey::X25519PrivateKey(void* key) : key_(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }) {}

X25519PrivateKey X25519PrivateKey::generate() {
  EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "X25519");
  if (!key) fatal("X25519 key generation");
  return X25519PrivateKey(key);
}

std::optional<X25519PrivateKey> X25519PrivateKey::fromRaw(std::string_view raw) {
  if (raw.size() != kSize) return std::nullopt;
  EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, bytes(raw), raw.size());
  if (!key) return std::nullopt;
  return X25519PrivateKey(key);
}

std::string X25519PrivateKey::raw() const {
  std::string out(kSize, '\0');
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_private_key(x25519AsKey(key_), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
      length != kSize)
    fatal("EVP_PKEY_get_raw_private_key");
  return out;
}

std::string X25519PrivateKey::publicKey() const {
  std::string out(kSize, '\0');
  std::size_t length = out.size();
  if (EVP_PKEY_get_raw_public_key(x25519AsKey(key_), reinterpret_cast<unsigned char*>(out.data()), &length) != 1 ||
      length != kSize)
    fatal("EVP_PKEY_get_raw_public_key");
  return out;
}

std::string X25519PrivateKey::publicKeyHex() const { return hexEncode(publicKey()); }

std::optional<std::string> X25519PrivateKey::sharedSecret(std::string_view peerPublicKey) const {
  if (peerPublicKey.size() != kSize) return std::nullopt;
  std::unique_ptr<EVP_PKEY, PKeyFree> peer(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, bytes(peerPublicKey), peerPublicKey.size()));
  if (!peer) return std::nullopt;
  std::unique_ptr<EVP_PKEY_CTX, PKeyContextFree> context(EVP_PKEY_CTX_new(x25519AsKey(key_), nullptr));
  if (!context || EVP_PKEY_derive_init(context.get()) != 1 || EVP_PKEY_derive_set_peer(context.get(), peer.get()) != 1)
    return std::nullopt;
  std::string secret(kSize, '\0');
  std::size_t length = secret.size();
  if (EVP_PKEY_derive(context.get(), reinterpret_cast<unsigned char*>(secret.data()), &length) != 1 ||
      length != kSize)
    return std::nullopt;
  return secret;
}

}  // namespace halcyte
