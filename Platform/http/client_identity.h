#pragma once

// A TLS client identity (a certificate and its private key) held in memory as
// parsed OpenSSL objects, for an HTTPRequest's clientIdentityProvider. It is
// opened from a password-protected PKCS #12 blob in memory: nothing reaches a
// file or a key store. Immutable once made, so one identity can be shared by
// any number of requests on any threads.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "Platform/core/result.h"

namespace halcyte {

struct ClientIdentityImportError {
  enum class Kind {
    importFailed,  // the blob is no PKCS #12, the password is wrong, or a bag is broken
    noIdentity,    // the blob opened but holds no certificate together with its key
  };
  Kind kind;
  // For importFailed: OpenSSL's reason code of the failure, or -1 when OpenSSL
  // gave none. Never 0.
  std::int32_t status = -1;
  std::string detail;  // OpenSSL's message, for the log
};

class ClientIdentity {
 public:
  // Opens `der` with `password` (PKCS12_parse) and keeps the leaf certificate
  // and the private key; further certificates in the blob are dropped.
  static Result<std::shared_ptr<const ClientIdentity>, ClientIdentityImportError> fromPKCS12(
      std::string_view der, std::string_view password);

  ~ClientIdentity();
  ClientIdentity(const ClientIdentity&) = delete;
  ClientIdentity& operator=(const ClientIdentity&) = delete;

  // The OpenSSL objects, for the TLS layer: X509* and EVP_PKEY*, owned here.
  void* certificate() const { return certificate_; }
  void* privateKey() const { return privateKey_; }
  // The certificate's subject common name (empty without one).
  std::string commonName() const;

 private:
  ClientIdentity(void* certificate, void* privateKey) : certificate_(certificate), privateKey_(privateKey) {}
  void* certificate_;  // X509*
  void* privateKey_;   // EVP_PKEY*
};

}  // namespace halcyte
