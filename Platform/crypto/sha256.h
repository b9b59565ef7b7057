#pragma once

// SHA-256 over OpenSSL's EVP interface, one-shot or streaming.

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace halcyte {

using SHA256Digest = std::array<uint8_t, 32>;

SHA256Digest sha256(std::string_view bytes);
std::string sha256Hex(std::string_view bytes);  // lower-case hex

class SHA256Hasher {
 public:
  SHA256Hasher();
  ~SHA256Hasher();
  SHA256Hasher(SHA256Hasher&&) noexcept;
  SHA256Hasher& operator=(SHA256Hasher&&) noexcept;

  void update(const void* data, std::size_t length);
  void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
  // Ends the computation; the hasher starts afresh afterwards.
  SHA256Digest finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace halcyte
