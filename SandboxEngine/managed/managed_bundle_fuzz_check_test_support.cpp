/*
 * Feeds one input to the managed-data readers twice over: first whole, as a box, key, file name
 * and identity record, then split at its first two line breaks into manifest, signature and PEM.
 * Refusals are ignored, since arbitrary bytes are expected to fail; only a broken canonical-text
 * rule aborts.
 */
#include "SandboxEngine/managed/managed_bundle_fuzz_check_test_support.h"

#include <cstdlib>

#include "SandboxEngine/managed/any_codable.h"
#include "SandboxEngine/managed/install_identity.h"
#include "SandboxEngine/managed/managed_bundle_crypto.h"
#include "SandboxEngine/managed/managed_profile.h"
#include "SandboxEngine/managed/managed_profile_sync.h"

namespace halcyte::fuzz {
namespace {

const X25519PrivateKey& recipient() {
  // A constant key, built once, so that an input behaves the same on every run.
  static const auto key = *X25519PrivateKey::fromRaw(std::string(32, '\x07'));
  return key;
}

}  // namespace

void managedBundle(std::string_view bytes) {
  (void)ManagedBundleCrypto::open(bytes, recipient());
  (void)ManagedBundleCrypto::ed25519PublicKey(bytes);
  (void)ManagedProfileSync::isSafeAssetFilename(bytes);
  (void)InstallIdentity::decode(bytes);

  // A manifest, then (after the first line break) a signature and a PEM.
  std::size_t split = bytes.find('\n');
  // Without a line break, split is npos and the whole input is the manifest; signature and PEM are
  // then empty.
  std::string_view manifestText = bytes.substr(0, split);
  std::string_view rest = split == std::string_view::npos ? std::string_view() : bytes.substr(split + 1);
  std::size_t second = rest.find('\n');
  std::string_view signature = rest.substr(0, second);
  std::string_view pem = second == std::string_view::npos ? std::string_view() : rest.substr(second + 1);

  auto value = AnyCodable::parse(manifestText);
  if (!value) return;
  const nlohmann::json& tree = value->anyValue();
  auto text = ManagedBundleCrypto::canonicalize(tree);
  if (!text) std::abort();  // every parsed tree has a canonical text
  auto again = AnyCodable::parse(*text);
  // The second pass must reproduce the first text exactly, or a manifest parsed and written again
  // would no longer match its signature.
  if (!again || ManagedBundleCrypto::canonicalize(again->anyValue()).value() != *text) std::abort();
  (void)ManagedBundleCrypto::verify(tree, signature, pem);
  (void)ManagedProfile::fromJSON(tree);
}

}  // namespace halcyte::fuzz
