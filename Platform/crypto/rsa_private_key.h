#pragma once

// RSA private keys over OpenSSL 3, read from and written as PKCS #1
// (RSAPrivateKey) DER or PEM and as PKCS #8 DER. The encodings are secrets:
// never log them.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace halcyte {

class RSAPrivateKey {
 public:
  // A new key; absent when OpenSSL cannot make one of that size.
  static std::optional<RSAPrivateKey> generate(unsigned bits);
  // Absent unless `der` is exactly one PKCS #1 RSAPrivateKey structure.
  static std::optional<RSAPrivateKey> fromPKCS1DER(std::string_view der);

  unsigned bits() const;
  std::optional<std::string> pkcs1DER() const;
  // "-----BEGIN RSA PRIVATE KEY-----" block.
  std::optional<std::string> pkcs1PEM() const;
  // PrivateKeyInfo.
  std::optional<std::string> pkcs8DER() const;

 private:
  explicit RSAPrivateKey(void* key);
  std::shared_ptr<void> key_;  // EVP_PKEY
};

}  // namespace halcyte
