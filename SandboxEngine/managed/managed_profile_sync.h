#pragma once

// The managed-profile sync. So far: the keychain item of each managed
// profile's mTLS leaf key (service "io.halcyte.app.managed-mtls", account
// "leaf-<lower-case uuid>", the PKCS #1 RSAPrivateKey DER) and the rule for
// asset file names that may be written into a profile's folder.

#include <string>
#include <string_view>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "Platform/crypto/rsa_private_key.h"
#include "Platform/keychain/keychain.h"
#include "SandboxEngine/managed/install_identity_error.h"

namespace halcyte {

class ManagedProfileSync {
 public:
  static constexpr const char* mtlsKeychainService = "io.halcyte.app.managed-mtls";
  static constexpr std::size_t maxAssetFilenameCharacters = 255;

  static std::string mtlsKeychainAccount(const UUID& profileId);
  // "Halcyte managed mTLS key (serial <hex>)": the item's label. The Secret
  // Service keychain keys items by service and account only, so the label is
  // kept for the log and the key manager, not stored as an attribute.
  static std::string mtlsKeyLabel(const std::string& serialHex);

  // The PKCS #1 DER of the profile's leaf key; notFound without one.
  static Result<std::string, InstallIdentityError> readMTLSPrivateKey(Keychain& keychain, const UUID& profileId);
  // The leaf key; notFound without one, invalidKey when the bytes are no RSA key.
  static Result<RSAPrivateKey, InstallIdentityError> loadMTLSPrivateKey(Keychain& keychain, const UUID& profileId);
  // Replaces the item: deletes it, then adds the new key. keychainFailure
  // ("store mtls leaf") when adding fails; the earlier key is gone then, so a
  // certificate is never paired with a stale key.
  static Result<void, InstallIdentityError> storeMTLSPrivateKey(Keychain& keychain, const std::string& pkcs1DER,
                                                                const UUID& profileId, const std::string& serialHex);
  // Never fails.
  static void deleteMTLSPrivateKey(Keychain& keychain, const UUID& profileId);

  // Not empty, at most 255 user-perceived characters, no leading ".", and no
  // U+0000, "/" or "\".
  static bool isSafeAssetFilename(std::string_view name);
};

}  // namespace halcyte
