#pragma once

// Answers the ingest server's request for a client certificate on behalf of
// one uploader: the HTTP client asks it from inside the TLS handshake, only
// when the server sends a certificate request, and it hands over the
// profile's identity from AnalyticsMTLSIdentity. Server trust stays with the
// HTTP client's default check against the system's roots.
//
// Thread-safe and immutable; requests hold it for as long as they run.

#include <memory>

#include "Platform/core/uuid.h"
#include "Platform/http/http_client.h"
#include "SandboxEngine/trace/analytics_mtls_identity.h"

namespace halcyte {

class MTLSDelegate : public std::enable_shared_from_this<MTLSDelegate> {
 public:
  MTLSDelegate(UUID profileId, std::shared_ptr<AnalyticsMTLSIdentity> identities);

  const UUID& profileId() const { return profileId_; }

  // The identity to present, or nullptr after logging
  // "[CloudTraceUploader] no mTLS identity for profile <UUID>: <error>", which
  // fails the handshake and so the attempt.
  std::shared_ptr<const ClientIdentity> clientIdentity() const;

  // For HTTPRequest::clientIdentityProvider; keeps this delegate alive.
  ClientIdentityProvider provider() const;

 private:
  UUID profileId_;
  std::shared_ptr<AnalyticsMTLSIdentity> identities_;
};

}  // namespace halcyte
