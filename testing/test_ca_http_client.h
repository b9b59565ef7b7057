#pragma once

// The curl client with one test CA as its only trusted root, for clients
// under test that talk to the loopback HTTPS server (HTTPTestServer) and
// build their own requests.

#include <memory>
#include <string>

#include "Platform/http/http_client.h"

namespace halcyte::testing {

class TestCAHTTPClient final : public HTTPClient {
 public:
  explicit TestCAHTTPClient(std::string caPEM) : caPEM_(std::move(caPEM)) {}
  HTTPResponse perform(const HTTPRequest& request, const HTTPTransferHandlers& handlers) override {
    HTTPRequest pinned = request;
    pinned.trustedCertificatesPEM = caPEM_;
    return curl_->perform(pinned, handlers);
  }

 private:
  std::string caPEM_;
  std::unique_ptr<HTTPClient> curl_ = makeCurlHTTPClient();
};

}  // namespace halcyte::testing
