#include "Platform/crypto/sha1.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <climits>

namespace halcyte {

std::optional<std::string> sha1(std::string_view bytes) {
  std::string digest(kSHA1Size, '\0');
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), reinterpret_cast<unsigned char*>(digest.data()), &length, EVP_sha1(),
                 nullptr) != 1 ||
      length != kSHA1Size)
    return std::nullopt;
  return digest;
}

std::optional<std::string> hmacSHA1(std::string_view key, std::string_view message) {
  if (key.size() > std::size_t(INT_MAX)) return std::nullopt;
  std::string digest(kSHA1Size, '\0');
  unsigned int length = 0;
  if (!HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(message.data()),
            message.size(), reinterpret_cast<unsigned char*>(digest.data()), &length) ||
      length != kSHA1Size)
    return std::nullopt;
  return digest;
}

}  // namespace halcyte
