/*
 * Keeps a profile's secrets as keychain items; every call names its item through account(), so
 * changing that format would lose sight of items already stored.
 */
#include "SandboxEngine/bridges/vpn_keychain.h"

#include "Platform/core/encoding.h"

namespace halcyte {

std::string VPNKeychain::account(const UUID& profileID, std::string_view key) {
  return profileID.string() + "-" + std::string(key);
}

Result<void, KeychainFailure> VPNKeychain::store(const UUID& profileID, std::string_view key,
                                                 const std::string& secret) {
  // No empty item is written, so a cleared secret later reads as absent.
  if (secret.empty()) return keychain_.remove(service, account(profileID, key));
  return keychain_.write(service, account(profileID, key), secret);
}

std::optional<std::string> VPNKeychain::retrieve(const UUID& profileID, std::string_view key) {
  auto read = keychain_.read(service, account(profileID, key));
  // The order matters: the read must have succeeded, then the item must exist, before its bytes
  // can be examined.
  if (!read || !*read || !isValidUTF8(**read)) return std::nullopt;
  return std::move(**read);
}

Result<std::optional<std::string>, KeychainFailure> VPNKeychain::lookup(const UUID& profileID, std::string_view key) {
  auto read = keychain_.read(service, account(profileID, key));
  // Unlike retrieve(), this lets a caller tell an unreadable store from a missing secret.
  if (!read) return fail(read.error());
  if (!*read || !isValidUTF8(**read)) return std::optional<std::string>();
  return std::move(*read);
}

Result<void, KeychainFailure> VPNKeychain::remove(const UUID& profileID, std::string_view key) {
  return keychain_.remove(service, account(profileID, key));
}

Result<void, KeychainFailure> VPNKeychain::deleteAll(const UUID& profileID) {
  std::optional<KeychainFailure> first;
  for (const char* key : allKeys) {
    auto removed = remove(profileID, key);
    // If the second and fifth removals fail, the second's failure is returned and the rest are
    // still attempted.
    if (!removed && !first) first = removed.error();
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace halcyte
