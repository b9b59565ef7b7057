#pragma once

// What the application delegate needs of the managed profiles' mTLS client
// certificates: a managed profile's material for its window's claim, and when
// the certificate is issued or renewed the notice (which may come on any
// thread), the new material, and the drop of the cached client identity the
// trace upload built from the old one.

#include <functional>
#include <memory>
#include <optional>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "Platform/keychain/keychain.h"
#include "SandboxEngine/vmconfig/managed_mtls_material.h"

namespace halcyte {

class ManagedProfileServices;

class ManagedMTLSRenewal {
 public:
  virtual ~ManagedMTLSRenewal() = default;

  // Replaces the process-wide hook; it receives the profile's identifier on any thread.
  virtual void setOnProfileMTLSRenewed(std::function<void(const UUID&)> hook) = 0;
  // The profile's certificate, key and CA; none when any piece is missing,
  // the keychain's failure when it could not be read. Blocks on the
  // keychain: called on the KeychainWorker's thread, never on the main
  // sequence.
  virtual Result<std::optional<ManagedMTLSMaterial>, KeychainFailure> mtlsMaterial(const UUID& profileId) = 0;
  // Forgets the profile's cached client identity.
  virtual void purgeIdentity(const UUID& profileId) = 0;

  // For builds without the managed-profile client: nothing is ever renewed.
  static std::shared_ptr<ManagedMTLSRenewal> unavailable();
  // Over the managed-profile services (their sync, store and identity cache).
  static std::shared_ptr<ManagedMTLSRenewal> over(std::shared_ptr<ManagedProfileServices> services);
};

}  // namespace halcyte
