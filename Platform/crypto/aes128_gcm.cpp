/*
 * Encrypts and decrypts with AES-128 through OpenSSL, returning the GCM tag apart from the
 * ciphertext. Sealing and opening both get their context from one helper, which handles the IV
 * length and the direction; the single-block function sets up its own ECB context. Inputs are
 * checked before OpenSSL sees them, and contexts are freed on every return path.
 */
#include "Platform/crypto/aes128_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <climits>
#include <memory>

#include "Platform/crypto/aes.h"

namespace halcyte {
namespace {

struct GcmCipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using GcmCipherContext = std::unique_ptr<EVP_CIPHER_CTX, GcmCipherContextFree>;

const unsigned char* gcmBytes(std::string_view text) { return reinterpret_cast<const unsigned char*>(text.data()); }
unsigned char* gcmBytes(std::string& text) { return reinterpret_cast<unsigned char*>(text.data()); }

bool usableIV(std::string_view iv) { return iv.size() == 12 || iv.size() == 16; }
// Leaves headroom below INT_MAX, since EVP counts bytes in int.
bool gcmFitsInt(std::string_view text) { return text.size() <= std::size_t(INT_MAX) - 64; }

// A GCM context keyed with `key` and `iv`, for encrypting or decrypting.
GcmCipherContext gcmContext(std::string_view key, std::string_view iv, bool encrypt) {
  GcmCipherContext context(EVP_CIPHER_CTX_new());
  if (!context) return nullptr;
  auto init = encrypt ? EVP_EncryptInit_ex : EVP_DecryptInit_ex;
  // The order matters: choose the cipher, set the IV length, and only then pass key and IV. GCM
  // assumes 12 bytes by default, so a 16-byte IV passed before its length was set would be read
  // only in part.
  if (init(context.get(), EVP_aes_128_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, int(iv.size()), nullptr) != 1 ||
      init(context.get(), nullptr, nullptr, gcmBytes(key), gcmBytes(iv)) != 1)
    return nullptr;
  return context;
}

}  // namespace

std::optional<std::string> aes128EncryptBlock(std::string_view key, std::string_view block) {
  if (key.size() != kAES128KeySize || block.size() != kAESBlockSize) return std::nullopt;
  GcmCipherContext context(EVP_CIPHER_CTX_new());
  // With padding off, one 16-byte block in gives exactly 16 bytes out, so no final call is needed;
  // the length check below confirms it.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_128_ecb(), nullptr, gcmBytes(key), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(context.get(), 0) != 1)
    return std::nullopt;
  std::string out(kAESBlockSize, '\0');
  int length = 0;
  if (EVP_EncryptUpdate(context.get(), gcmBytes(out), &length, gcmBytes(block), int(block.size())) != 1 ||
      length != int(kAESBlockSize))
    return std::nullopt;
  return out;
}

std::optional<GCMSealed> aes128GCMSeal(std::string_view key, std::string_view iv, std::string_view plaintext) {
  if (key.size() != kAES128KeySize || !usableIV(iv) || !gcmFitsInt(plaintext)) return std::nullopt;
  GcmCipherContext context = gcmContext(key, iv, true);
  if (!context) return std::nullopt;
  GCMSealed sealed{std::string(plaintext.size(), '\0'), std::string(kAESGCMTagSize, '\0')};
  int length = 0;
  // An empty plaintext skips this call and leaves `length` at 0. The result is then an empty
  // ciphertext with a tag that still depends on key and IV.
  if (!plaintext.empty() &&
      EVP_EncryptUpdate(context.get(), gcmBytes(sealed.ciphertext), &length, gcmBytes(plaintext), int(plaintext.size())) != 1)
    return std::nullopt;
  int total = length;
  if (EVP_EncryptFinal_ex(context.get(), gcmBytes(sealed.ciphertext) + total, &length) != 1) return std::nullopt;
  total += length;
  // The tag can be read only after the final call, and it goes to its own string rather than
  // behind the ciphertext.
  if (std::size_t(total) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, int(kAESGCMTagSize), gcmBytes(sealed.tag)) != 1)
    return std::nullopt;
  return sealed;
}

std::optional<std::string> aes128GCMOpen(std::string_view key, std::string_view iv, std::string_view ciphertext,
                                         std::string_view tag) {
  // Only full 16-byte tags are accepted; a truncated one is refused before any decryption.
  if (key.size() != kAES128KeySize || !usableIV(iv) || tag.size() != kAESGCMTagSize || !gcmFitsInt(ciphertext))
    return std::nullopt;
  GcmCipherContext context = gcmContext(key, iv, false);
  if (!context) return std::nullopt;
  std::string plaintext(ciphertext.size(), '\0');
  int length = 0;
  if (!ciphertext.empty() &&
      EVP_DecryptUpdate(context.get(), gcmBytes(plaintext), &length, gcmBytes(ciphertext), int(ciphertext.size())) != 1)
    return std::nullopt;
  int total = length;
  // The control call takes a non-const pointer, so it gets a copy of the caller's tag.
  std::string expected(tag);
  // Setting the tag has to come before the final call, which does the comparison.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, int(kAESGCMTagSize), gcmBytes(expected)) != 1 ||
      EVP_DecryptFinal_ex(context.get(), gcmBytes(plaintext) + total, &length) != 1) {
    // By now the buffer holds decrypted but unauthenticated bytes. OPENSSL_cleanse wipes them in a
    // way the optimizer does not remove, as it might a plain memset before the string is
    // destroyed.
    OPENSSL_cleanse(plaintext.data(), plaintext.size());
    return std::nullopt;
  }
  return plaintext;
}

}  // namespace halcyte
