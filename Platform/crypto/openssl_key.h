#pragma once

// Internal to Platform/crypto: the OpenSSL key behind an RSAPrivateKey, for
// the wrappers that sign or compare with it.

#include <openssl/evp.h>

#include <memory>

#include "Platform/crypto/rsa_private_key.h"

namespace halcyte::openssl {

using EVPKey = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// A fresh OpenSSL key read back from the key's PKCS #1 form; empty on failure.
EVPKey evpKeyOf(const RSAPrivateKey& key);

}  // namespace halcyte::openssl
