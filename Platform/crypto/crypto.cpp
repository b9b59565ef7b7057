#include <openssl/evp.h>

#include <cstdlib>

#include "Platform/core/encoding.h"
#include "Platform/crypto/sha256.h"

namespace halcyte {

struct SHA256Hasher::State {
  struct Free {
    void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx{EVP_MD_CTX_new()};
};

SHA256Hasher::SHA256Hasher() : state_(std::make_unique<State>()) {
  if (!state_->ctx || EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();
}
SHA256Hasher::~SHA256Hasher() = default;
SHA256Hasher::SHA256Hasher(SHA256Hasher&&) noexcept = default;
SHA256Hasher& SHA256Hasher::operator=(SHA256Hasher&&) noexcept = default;

void SHA256Hasher::update(const void* data, std::size_t length) {
  EVP_DigestUpdate(state_->ctx.get(), data, length);
}

SHA256Digest SHA256Hasher::finish() {
  SHA256Digest digest{};
  unsigned int size = 0;
  EVP_DigestFinal_ex(state_->ctx.get(), digest.data(), &size);
  EVP_DigestInit_ex(state_->ctx.get(), EVP_sha256(), nullptr);
  return digest;
}

SHA256Digest sha256(std::string_view bytes) {
  SHA256Hasher hasher;
  hasher.update(bytes);
  return hasher.finish();
}

std::string sha256Hex(std::string_view bytes) {
  auto digest = sha256(bytes);
  return hexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

}  // namespace halcyte
