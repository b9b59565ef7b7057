/*
 * Supplies a renewal object that holds nothing: it drops the renewal callback without keeping it,
 * answers no material for any profile, and purges nothing.
 */
#include "halcyte/app/managed_mtls_renewal.h"

namespace halcyte {

namespace {

class NoMTLSRenewal final : public ManagedMTLSRenewal {
 public:
  void setOnProfileMTLSRenewed(std::function<void(const UUID&)>) override {}
  std::optional<ManagedMTLSMaterial> mtlsMaterial(const UUID&) override { return std::nullopt; }
  void purgeIdentity(const UUID&) override {}
};

}  // namespace

std::shared_ptr<ManagedMTLSRenewal> ManagedMTLSRenewal::unavailable() { return std::make_shared<NoMTLSRenewal>(); }

}  // namespace halcyte
