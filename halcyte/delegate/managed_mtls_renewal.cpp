/*
 * Adapts the managed-profile services to the small renewal interface. One implementation forwards
 * the hook to the sync, the material read to the store and the purge to the trace identity cache;
 * the other does nothing and reports no material.
 */
#include "halcyte/delegate/managed_mtls_renewal.h"

#include "halcyte/delegate/managed_profile_services.h"

namespace halcyte {

namespace {

class NoMTLSRenewal final : public ManagedMTLSRenewal {
 public:
  void setOnProfileMTLSRenewed(std::function<void(const UUID&)>) override {}
  Result<std::optional<ManagedMTLSMaterial>, KeychainFailure> mtlsMaterial(const UUID&) override {
    // A success holding no material, not a KeychainFailure, so callers see a profile without a
    // certificate rather than a failed read.
    return std::optional<ManagedMTLSMaterial>();
  }
  void purgeIdentity(const UUID&) override {}
};

class ServicesMTLSRenewal final : public ManagedMTLSRenewal {
 public:
  explicit ServicesMTLSRenewal(std::shared_ptr<ManagedProfileServices> services) : services_(std::move(services)) {}
  void setOnProfileMTLSRenewed(std::function<void(const UUID&)> hook) override {
    services_->sync.setOnProfileMTLSRenewed(std::move(hook));
  }
  Result<std::optional<ManagedMTLSMaterial>, KeychainFailure> mtlsMaterial(const UUID& profileId) override {
    return services_->store.readMTLSMaterial(profileId);
  }
  void purgeIdentity(const UUID& profileId) override { services_->traceIdentity.purge(profileId); }

 private:
  // Shared ownership keeps the sync, store and identity cache alive while this object exists.
  std::shared_ptr<ManagedProfileServices> services_;
};

}  // namespace

std::shared_ptr<ManagedMTLSRenewal> ManagedMTLSRenewal::over(std::shared_ptr<ManagedProfileServices> services) {
  return std::make_shared<ServicesMTLSRenewal>(std::move(services));
}

std::shared_ptr<ManagedMTLSRenewal> ManagedMTLSRenewal::unavailable() { return std::make_shared<NoMTLSRenewal>(); }

}  // namespace halcyte
