#pragma once

// A parsed X.509 certificate (OpenSSL 3): its validity end and whether its
// public key is the public half of a given RSA key.

#include <memory>
#include <optional>
#include <string_view>

#include "Platform/crypto/rsa_private_key.h"

namespace halcyte {

class X509Certificate {
 public:
  // The first PEM block of `text` (any label) whose DER is one certificate;
  // absent when there is none.
  static std::optional<X509Certificate> fromPEM(std::string_view text);

  // notAfter, in seconds since 1970.
  double notAfter() const;
  // True when notAfter is strictly later than `secondsSince1970`.
  bool expiresAfter(double secondsSince1970) const;
  // True when the certificate's key is the public half of `key`.
  bool hasPublicKeyOf(const RSAPrivateKey& key) const;

 private:
  explicit X509Certificate(void* certificate);
  std::shared_ptr<void> certificate_;  // X509
};

}  // namespace halcyte
