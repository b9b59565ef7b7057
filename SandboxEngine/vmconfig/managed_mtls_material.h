#pragma once

// The mTLS material of a managed profile as the guest receives it: the leaf
// certificate, its RSA private key (PKCS #1 PEM) and the issuing CA's
// certificate, all PEM text.

#include <string>

namespace halcyte {

struct ManagedMTLSMaterial {
  std::string certPem;
  std::string keyPem;  // secret: never logged
  std::string caPem;

  bool operator==(const ManagedMTLSMaterial&) const = default;
};

}  // namespace halcyte
