/*
 * Wires the install records, profile store, trace identity cache and sync into one object, each
 * built from the ones before it.
 */
#include "halcyte/delegate/managed_profile_services.h"

#include "SandboxEngine/vmconfig/vm_config.h"

namespace halcyte {

namespace {

// Runs while `services` is still being constructed, so it may touch only the members declared
// before `sync`.
ManagedProfileSync::Environment syncEnvironment(ManagedProfileServices& services, Keychain& keychain,
                                                UserDefaults& defaults, HTTPClient& http) {
  ManagedProfileSync::Environment environment{keychain, services.installs, services.store, http};
  environment.defaults = &defaults;
  // Captures a reference, not a shared_ptr, which would form an ownership cycle; `sync` is
  // destroyed before `traceIdentity`.
  environment.purgeTraceIdentity = [&services](const UUID& id) { services.traceIdentity.purge(id); };
  return environment;
}

}  // namespace

ManagedProfileServices::ManagedProfileServices(const std::filesystem::path& storageRoot, Keychain& keychain,
                                               UserDefaults& defaults, HTTPClient& http)
    : installs(storageRoot, keychain),
      store(storageRoot, keychain, defaults, &installs),
      traceIdentity(store, keychain),
      sync(syncEnvironment(*this, keychain, defaults, http)) {}

std::shared_ptr<ManagedProfileServices> ManagedProfileServices::standard(Keychain& keychain) {
  return std::make_shared<ManagedProfileServices>(VMConfig::defaultStorageDirectory(), keychain,
                                                  UserDefaults::standard());
}

}  // namespace halcyte
