#pragma once

// PKCS #10 certificate requests (RFC 2986) over OpenSSL 3: version 1 (the
// INTEGER 0), a subject of one common name written as a UTF8String, the key's
// public half, an empty attribute set, signed with SHA-256 by the key.

#include <optional>
#include <string>
#include <string_view>

#include "Platform/crypto/rsa_private_key.h"

namespace halcyte {

// The request as PEM ("-----BEGIN CERTIFICATE REQUEST-----"); absent when
// OpenSSL refuses the name or the signature.
std::optional<std::string> makeCertificateRequestPEM(const RSAPrivateKey& key, std::string_view commonName);

}  // namespace halcyte
