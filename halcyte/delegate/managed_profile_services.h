#pragma once

// The managed-profile services of one process over the storage root and the
// keychain: the install records, the verified profile store, the cached
// trace-upload identities and the sync. The application builds one at launch
// and hands the sync to the application state (ManagedSyncService::over) and
// the renewal hook to the delegate (ManagedMTLSRenewal::over); the enrolment
// commands build one for their run.

#include <filesystem>
#include <memory>

#include "Platform/keychain/keychain.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/managed/install_identity_store.h"
#include "SandboxEngine/managed/managed_profile_store.h"
#include "SandboxEngine/managed/managed_profile_sync.h"
#include "SandboxEngine/trace/analytics_mtls_identity.h"

namespace halcyte {

class ManagedProfileServices {
 public:
  // The references must outlive the services.
  ManagedProfileServices(const std::filesystem::path& storageRoot, Keychain& keychain, UserDefaults& defaults,
                         HTTPClient& http = HTTPClient::shared());
  ManagedProfileServices(const ManagedProfileServices&) = delete;
  ManagedProfileServices& operator=(const ManagedProfileServices&) = delete;

  // Over VMConfig::defaultStorageDirectory() and the standard user defaults.
  static std::shared_ptr<ManagedProfileServices> standard(Keychain& keychain);

  InstallIdentityStore installs;
  ManagedProfileStore store;
  AnalyticsMTLSIdentity traceIdentity;
  ManagedProfileSync sync;  // declared last: stopped and destroyed first
};

}  // namespace halcyte
