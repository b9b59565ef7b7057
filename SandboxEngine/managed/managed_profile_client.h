#pragma once

// The one client of an organisation's control-plane server: a small JSON REST
// API of four endpoints below the server's base URL.
//
//   POST v1/enroll                          enrolment with a one-time code
//   GET  v1/installs/<installId>/profiles   the install's signed, sealed profiles
//   POST v1/installs/<installId>/heartbeat  "{}"
//   POST v1/installs/<installId>/cert       a PKCS #10 request for an mTLS leaf
//
// Requests carry exactly Content-Type "application/json" (with a body) and
// Authorization "Bearer <token>" (after enrolment), nothing else. Answers
// outside 200..299 fail with httpError; a 2xx body that does not decode into
// the record fails as a whole (no partial result). Unknown members are
// ignored; a member whose type says it may be absent may also be null.
//
// The code and the bearer token never travel in clear: a plain http:// base
// URL is refused unless it names this machine (127.0.0.0/8, ::1, localhost).
// Every call blocks its thread until the server answers (at most a minute
// without progress), so callers run it on a worker thread. The client holds
// nothing but the base URL; calls may run at once from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "Platform/http/http_client.h"
#include "SandboxEngine/managed/any_codable.h"
#include "SandboxEngine/managed/managed_profile.h"
#include "SandboxEngine/managed/managed_profile_client_error.h"

namespace halcyte {

class ManagedProfileClient {
 public:
  // No byte moving for this long ends a call.
  static constexpr std::chrono::seconds stallTimeout{60};
  // Largest answer read: a profile list carries every asset of its profiles.
  static constexpr std::size_t maxBodyBytes = 32u << 20;

  struct EnrollResponse {
    std::string installId;
    std::string installToken;
    std::string orgSlug;
    std::string userId;
    std::string userEmail;
    std::optional<std::string> app;  // free text; nothing reads it
  };

  struct ManifestPayload {
    struct SigningKeyEntry {
      std::string id;
      std::string publicKeyPem;
    };
    std::string profileId;
    std::int64_t version = 0;
    std::string name;
    std::map<std::string, AnyCodable> settings;
    std::vector<ManagedAssetMetadata> assets;  // filename, sizeBytes, sha256
    ManagedMTLSConfig mtls;                    // enabled, cnTemplate, certValiditySeconds
    SigningKeyEntry signingKey;
    std::string publishedAt;  // as sent; the sync parses it
  };

  struct ProfileEntry {
    std::string profileId;
    std::int64_t version = 0;
    ManifestPayload manifest;
    std::string signatureB64;
    std::string signingKeyPublicPem;
    std::string sealedPayloadB64;
  };

  struct ProfilesResponse {
    std::vector<ProfileEntry> profiles;  // in the server's order
    bool revoked = false;
  };

  struct HeartbeatResponse {
    struct ProfileVersion {
      std::string profileId;
      std::int64_t version = 0;
    };
    std::vector<ProfileVersion> profiles;
    bool revoked = false;
  };

  struct CertResponse {
    std::string certPem;
    std::string caCertPem;
    std::string serialHex;
    double notBefore = 0;  // seconds since 1970; the time of decoding when unparsable
    double notAfter = 0;
  };

  // profileId text -> the manifest as compact JSON with sorted keys, every
  // member kept (the signature covers members the typed record ignores).
  using RawManifests = std::map<std::string, std::string>;

  // `http` must outlive the client; `now` stamps unparsable certificate
  // dates; a `keepGoing` that answers false ends a running call (HTTPError
  // stopped), for a sync that is shutting down.
  explicit ManagedProfileClient(std::string serverURL, HTTPClient& http = HTTPClient::shared(),
                                std::function<double()> now = {}, std::function<bool()> keepGoing = {});

  const std::string& serverURL() const { return serverURL_; }

  // Each throws ManagedProfileClientError, or HTTPError when no answer came.
  EnrollResponse enroll(const std::string& code, const std::string& installPubkeyHex, const std::string& deviceName,
                        const std::optional<std::string>& app = std::nullopt) const;
  std::pair<ProfilesResponse, RawManifests> fetchProfiles(const std::string& installId,
                                                          const std::string& bearer) const;
  HeartbeatResponse heartbeat(const std::string& installId, const std::string& bearer) const;
  CertResponse signCSR(const std::string& installId, const std::string& bearer,
                       const std::optional<std::string>& profileId, const std::string& csrPem) const;

  // The endpoint's URL: `path` below the base URL's own path with exactly one
  // "/" between, characters a path cannot hold percent-encoded, each "/" of
  // `path` kept as a separator, the base's query and fragment kept after it.
  // Throws insecureServerURL for plain http:// off this machine, and
  // HTTPError(invalidURL) for a base that is not an http(s) URL.
  std::string endpointURL(const std::string& path) const;

  // Fails unless the status is 2xx: httpError(status, body as UTF-8, or "").
  static void assertOK(const HTTPResponse& response);
  // The raw manifest map of a profile list body; sealedPayloadInvalid unless
  // the body is an object whose "profiles" is an array of objects.
  static RawManifests extractManifestBytes(const std::string& body);

  // Decoders of the answers (throw undecodableResponse).
  static EnrollResponse decodeEnrollResponse(const std::string& body);
  static ProfilesResponse decodeProfilesResponse(const std::string& body);
  static HeartbeatResponse decodeHeartbeatResponse(const std::string& body);
  static CertResponse decodeCertResponse(const std::string& body, double now);

 private:
  HTTPResponse send(const std::string& method, const std::string& path, const std::optional<std::string>& bearer,
                    const std::optional<std::string>& body) const;

  std::string serverURL_;
  HTTPClient* http_;
  std::function<double()> now_;
  std::function<bool()> keepGoing_;
};

}  // namespace halcyte
