#include "SandboxEngine/trace/mtls_delegate.h"

#include "Platform/core/log.h"

namespace halcyte {

MTLSDelegate::MTLSDelegate(UUID profileId, std::shared_ptr<AnalyticsMTLSIdentity> identities)
    : profileId_(profileId), identities_(std::move(identities)) {}

std::shared_ptr<const ClientIdentity> MTLSDelegate::clientIdentity() const {
  auto identity = identities_->identity(profileId_);
  if (!identity) {
    logLine("CloudTraceUploader", "no mTLS identity for profile " + profileId_.string() + ": " + identity.error().name());
    if (halcyteDebug()) logLine("CloudTraceUploader", "mTLS identity: " + identity.error().detail);
    return nullptr;
  }
  return *identity;
}

ClientIdentityProvider MTLSDelegate::provider() const {
  return [self = shared_from_this()] { return self->clientIdentity(); };
}

}  // namespace halcyte
