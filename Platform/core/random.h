#pragma once

// Cryptographically secure random bytes (OpenSSL's RAND_bytes). Aborts the
// process if the generator fails, since no caller can continue safely.

#include <cstddef>
#include <string>

namespace halcyte {

void fillRandomBytes(void* buffer, std::size_t length);
std::string randomBytes(std::size_t length);

}  // namespace halcyte
