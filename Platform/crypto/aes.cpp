/*
 * Runs AES-256 through OpenSSL's EVP interface with a fresh context per call, so calls share no
 * state. Each public function checks sizes, starts the cipher, feeds the data, finishes, and
 * returns nullopt at the first step that fails. Sealing reads the tag after finishing; opening has
 * to supply it before finishing.
 */
#include "Platform/crypto/aes.h"

#include <openssl/evp.h>

#include <climits>
#include <memory>

namespace halcyte {
namespace {

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

const unsigned char* bytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* bytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

// EVP lengths are int; the 64 spare bytes keep a tag or a padding block from pushing a total past
// INT_MAX.
bool fitsInt(std::string_view text) { return text.size() <= std::size_t(INT_MAX) - 64; }

}  // namespace

std::optional<std::string> aes256GCMSeal(std::string_view key, std::string_view nonce, std::string_view plaintext,
                                         std::string_view additionalData) {
  // EVP takes key and nonce as bare pointers without their lengths, so wrong sizes have to be
  // refused before it reads them.
  if (key.size() != kAES256KeySize || nonce.size() != kAESGCMNonceSize || !fitsInt(plaintext) ||
      !fitsInt(additionalData))
    return std::nullopt;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1)
    return std::nullopt;
  int length = 0;
  // A null output buffer marks the input as additional data, which has to go in before the
  // plaintext.
  if (!additionalData.empty() &&
      EVP_EncryptUpdate(context.get(), nullptr, &length, bytes(additionalData), int(additionalData.size())) != 1)
    return std::nullopt;
  std::string out(plaintext.size() + kAESGCMTagSize, '\0');
  if (EVP_EncryptUpdate(context.get(), bytes(out), &length, bytes(plaintext), int(plaintext.size())) != 1)
    return std::nullopt;
  int total = length;
  if (EVP_EncryptFinal_ex(context.get(), bytes(out) + total, &length) != 1) return std::nullopt;
  total += length;
  // The tag exists only once the final call has run. GCM adds no padding, so a 5-byte plaintext
  // fills offsets 0 to 4 of the output and the tag offsets 5 to 20.
  if (std::size_t(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kAESGCMTagSize), bytes(out) + total) != 1)
    return std::nullopt;
  return out;
}

std::optional<std::string> aes256GCMOpen(std::string_view key, std::string_view nonce, std::string_view sealed,
                                         std::string_view additionalData) {
  if (key.size() != kAES256KeySize || nonce.size() != kAESGCMNonceSize || sealed.size() < kAESGCMTagSize ||
      !fitsInt(sealed) || !fitsInt(additionalData))
    return std::nullopt;
  // 21 sealed bytes split into 5 of ciphertext and 16 of tag; exactly 16 leave an empty
  // ciphertext.
  std::string_view ciphertext = sealed.substr(0, sealed.size() - kAESGCMTagSize);
  std::string tag(sealed.substr(ciphertext.size()));
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, bytes(key), bytes(nonce)) != 1)
    return std::nullopt;
  int length = 0;
  if (!additionalData.empty() &&
      EVP_DecryptUpdate(context.get(), nullptr, &length, bytes(additionalData), int(additionalData.size())) != 1)
    return std::nullopt;
  std::string out(ciphertext.size(), '\0');
  if (EVP_DecryptUpdate(context.get(), bytes(out), &length, bytes(ciphertext), int(ciphertext.size())) != 1)
    return std::nullopt;
  int total = length;
  // The final call compares against this tag, so it must be set first. Until that call succeeds,
  // `out` is unauthenticated and must not leave the function.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kAESGCMTagSize), bytes(tag)) != 1)
    return std::nullopt;
  unsigned char tail[kAESBlockSize];
  if (EVP_DecryptFinal_ex(context.get(), tail, &length) != 1) return std::nullopt;  // tag mismatch
  total += length;
  out.resize(std::size_t(total));
  return out;
}

std::optional<std::string> aes256CBCEncrypt(std::string_view key, std::string_view iv, std::string_view plaintext) {
  if (key.size() != kAES256KeySize || iv.size() != kAESBlockSize || !fitsInt(plaintext)) return std::nullopt;
  CipherContext context(EVP_CIPHER_CTX_new());
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_cbc(), nullptr, bytes(key), bytes(iv)) != 1)
    return std::nullopt;
  // Padding adds 1 to 16 bytes: 5 bytes become 16, and 16 become 32. One spare block covers the
  // worst case, and the resize below cuts the string to what was written. The IV is not part of
  // the result, so the caller has to keep it.
  std::string out(plaintext.size() + kAESBlockSize, '\0');
  int length = 0;
  if (EVP_EncryptUpdate(context.get(), bytes(out), &length, bytes(plaintext), int(plaintext.size())) != 1)
    return std::nullopt;
  int total = length;
  if (EVP_EncryptFinal_ex(context.get(), bytes(out) + total, &length) != 1) return std::nullopt;
  total += length;
  out.resize(std::size_t(total));
  return out;
}

}  // namespace halcyte
