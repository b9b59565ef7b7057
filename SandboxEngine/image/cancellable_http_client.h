#pragma once

// An HTTPClient that stops its transfers when a cancellation token fires:
// every request refuses to start once the token is cancelled, and a running
// one stops at its next progress or body callback (about once a second even
// while no byte moves). A stopped transfer throws HTTPError `stopped`.

#include "Platform/core/cancellation_token.h"
#include "Platform/http/http_client.h"

namespace halcyte {

class CancellableHTTPClient final : public HTTPClient {
 public:
  CancellableHTTPClient(HTTPClient& inner, CancellationToken cancellation)
      : inner_(inner), cancellation_(std::move(cancellation)) {}

  HTTPResponse perform(const HTTPRequest& request, const HTTPTransferHandlers& handlers = {}) override;

 private:
  HTTPClient& inner_;
  CancellationToken cancellation_;
};

// Waits `duration` on the steady clock, returning early when `cancellation`
// fires. The default of every injectable wait in the image installs.
void waitUnlessCancelled(std::chrono::milliseconds duration, const CancellationToken& cancellation);

}  // namespace halcyte
