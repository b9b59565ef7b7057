#include "Platform/crypto/rsa_private_key.h"

#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

namespace halcyte {
namespace {

struct EncoderFree {
  void operator()(OSSL_ENCODER_CTX* context) const { OSSL_ENCODER_CTX_free(context); }
};
struct DecoderFree {
  void operator()(OSSL_DECODER_CTX* context) const { OSSL_DECODER_CTX_free(context); }
};

EVP_PKEY* rsaPrivateKeyAsKey(const std::shared_ptr<void>& key) { return static_cast<EVP_PKEY*>(key.get()); }

std::optional<std::string> encode(EVP_PKEY* key, const char* format, const char* structure) {
  std::unique_ptr<OSSL_ENCODER_CTX, EncoderFree> context(
      OSSL_ENCODER_CTX_new_for_pkey(key, OSSL_KEYMGMT_SELECT_KEYPAIR, format, structure, nullptr));
  if (!context || OSSL_ENCODER_CTX_get_num_encoders(context.get()) == 0) return std::nullopt;
  unsigned char* data = nullptr;
  std::size_t length = 0;
  if (OSSL_ENCODER_to_data(context.get(), &data, &length) != 1 || !data) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(data), length);
  OPENSSL_clear_free(data, length);
  return out;
}

}  // namespace

RSAPrivateKey::RSAPrivateKey(void* key) : key_(key, [](void* k) { EVP_PKEY_free(static_cast<EVP_PKEY*>(k)); }) {}

std::optional<RSAPrivateKey> RSAPrivateKey::generate(unsigned bits) {
  EVP_PKEY* key = EVP_RSA_gen(bits);
  if (!key) return std::nullopt;
  return RSAPrivateKey(key);
}

std::optional<RSAPrivateKey> RSAPrivateKey::fromPKCS1DER(std::string_view der) {
  EVP_PKEY* key = nullptr;
  std::unique_ptr<OSSL_DECODER_CTX, DecoderFree> context(OSSL_DECODER_CTX_new_for_pkey(
      &key, "DER", "type-specific", "RSA", OSSL_KEYMGMT_SELECT_KEYPAIR, nullptr, nullptr));
  if (!context) return std::nullopt;
  const auto* data = reinterpret_cast<const unsigned char*>(der.data());
  std::size_t remaining = der.size();
  if (OSSL_DECODER_from_data(context.get(), &data, &remaining) != 1 || !key) {
    EVP_PKEY_free(key);
    return std::nullopt;
  }
  RSAPrivateKey result(key);
  if (remaining != 0) return std::nullopt;  // trailing bytes: not one structure
  return result;
}

unsigned RSAPrivateKey::bits() const {
  int bits = EVP_PKEY_get_bits(rsaPrivateKeyAsKey(key_));
  return bits > 0 ? unsigned(bits) : 0;
}

std::optional<std::string> RSAPrivateKey::pkcs1DER() const { return encode(rsaPrivateKeyAsKey(key_), "DER", "type-specific"); }
std::optional<std::string> RSAPrivateKey::pkcs1PEM() const { return encode(rsaPrivateKeyAsKey(key_), "PEM", "type-specific"); }
std::optional<std::string> RSAPrivateKey::pkcs8DER() const { return encode(rsaPrivateKeyAsKey(key_), "DER", "PrivateKeyInfo"); }

}  // namespace halcyte
