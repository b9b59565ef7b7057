#include "SandboxEngine/managed/managed_profile_sync.h"

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {

std::string ManagedProfileSync::mtlsKeychainAccount(const UUID& profileId) {
  return "leaf-" + unicode::lowercased(profileId.string());
}

std::string ManagedProfileSync::mtlsKeyLabel(const std::string& serialHex) {
  return "Halcyte managed mTLS key (serial " + serialHex + ")";
}

Result<std::string, InstallIdentityError> ManagedProfileSync::readMTLSPrivateKey(Keychain& keychain,
                                                                                  const UUID& profileId) {
  auto item = keychain.read(mtlsKeychainService, mtlsKeychainAccount(profileId));
  if (!item || !item->has_value() || (*item)->empty())
    return fail(InstallIdentityError{InstallIdentityError::Kind::notFound, "read mtls leaf", ""});
  return std::move(**item);
}

Result<RSAPrivateKey, InstallIdentityError> ManagedProfileSync::loadMTLSPrivateKey(Keychain& keychain,
                                                                                   const UUID& profileId) {
  auto der = readMTLSPrivateKey(keychain, profileId);
  if (!der) return fail(der.error());
  auto key = RSAPrivateKey::fromPKCS1DER(*der);
  if (!key) return fail(InstallIdentityError{InstallIdentityError::Kind::invalidKey, "read mtls leaf", ""});
  return *key;
}

Result<void, InstallIdentityError> ManagedProfileSync::storeMTLSPrivateKey(Keychain& keychain,
                                                                           const std::string& pkcs1DER,
                                                                           const UUID& profileId,
                                                                           const std::string& serialHex) {
  (void)serialHex;  // names the item in its label; see mtlsKeyLabel
  deleteMTLSPrivateKey(keychain, profileId);
  auto written = keychain.write(mtlsKeychainService, mtlsKeychainAccount(profileId), pkcs1DER);
  if (!written)
    return fail(InstallIdentityError{InstallIdentityError::Kind::keychainFailure, "store mtls leaf",
                                     written.error().detail});
  return {};
}

void ManagedProfileSync::deleteMTLSPrivateKey(Keychain& keychain, const UUID& profileId) {
  (void)keychain.remove(mtlsKeychainService, mtlsKeychainAccount(profileId));
}

bool ManagedProfileSync::isSafeAssetFilename(std::string_view name) {
  if (name.empty() || name.front() == '.') return false;
  for (char c : name) {
    if (c == '\0' || c == '/' || c == '\\') return false;
  }
  return unicode::characters(name).size() <= maxAssetFilenameCharacters;
}

}  // namespace halcyte
