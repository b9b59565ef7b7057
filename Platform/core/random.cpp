/*
 * Fills buffers from OpenSSL's generator and ends the process if it fails, so callers never see
 * partly random bytes.
 */
#include "Platform/core/random.h"

#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>

namespace halcyte {

void fillRandomBytes(void* buffer, std::size_t length) {
  auto* out = static_cast<unsigned char*>(buffer);
  while (length > 0) {
    // RAND_bytes takes an int length, so larger requests go in pieces of at most 2^30 bytes.
    int chunk = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
    if (RAND_bytes(out, chunk) != 1) {
      std::fputs("[Crypto] the random number generator failed\n", stderr);
      std::abort();
    }
    out += chunk;
    length -= static_cast<std::size_t>(chunk);
  }
}

std::string randomBytes(std::size_t length) {
  std::string bytes(length, '\0');
  fillRandomBytes(bytes.data(), length);
  return bytes;
}

}  // namespace halcyte
