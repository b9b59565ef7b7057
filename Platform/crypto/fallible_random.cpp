#include "Platform/crypto/fallible_random.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <climits>

namespace halcyte {

std::optional<std::string> randomBytesIfAvailable(std::size_t length) {
  if (length > std::size_t(INT_MAX)) return std::nullopt;
  std::string bytes(length, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), int(length)) != 1) {
    OPENSSL_cleanse(bytes.data(), bytes.size());
    return std::nullopt;
  }
  return bytes;
}

}  // namespace halcyte
