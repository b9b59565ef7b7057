#pragma once

// An organisation's control plane for tests, on the loopback HTTPTestServer
// below "/api": it enrols with one code, signs the manifests of its assigned
// profiles with a key made at start, seals their assets to the enrolled
// machine key and signs certificate requests with a test CA. Every request is
// checked (method, headers, body, request contents); each deviation is
// recorded in problems() and answered 400. Hooks make it misbehave on cue.
//
// Compiled into the test executables that use it (it needs the engine's
// canonical text for signing).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "Platform/core/uuid.h"
#include "Platform/crypto/ed25519.h"
#include "testing/http_test_server.h"
#include "testing/test_certificates.h"

namespace halcyte::testing {

class FakeControlPlane {
 public:
  struct Profile {
    UUID id = UUID::random();
    std::int64_t version = 1;
    std::string name = "Acme Secure";
    nlohmann::json settings = {{"isolateFromLAN", true}};
    std::map<std::string, std::string> assets;  // file name -> bytes
    bool mtls = false;
  };

  struct Install {
    std::string installId;
    std::string token;
    std::string machinePublicKey;  // 32 raw bytes
    std::string deviceName;
  };

  struct SignedRequest {
    std::string installId;
    std::optional<std::string> profileId;
    std::string commonName;
    std::string serialHex;
  };

  FakeControlPlane();

  // "http://127.0.0.1:<port>/api"
  std::string baseURL() const;
  HTTPTestServer& server() { return server_; }

  // Configuration: set between requests.
  std::string code = "amber-basil-cedar-dune-ember-fjord";
  std::string orgSlug = "acme";
  std::string userEmail = "ada@acme.test";
  std::string installIdPrefix = "inst-";
  std::vector<Profile> profiles;  // assigned to every install, in this order
  bool revoked = false;
  Ed25519PrivateKey signer = Ed25519PrivateKey::generate();
  // Issued leaves are valid this long from the request.
  double certValiditySeconds = 30 * 86400.0;
  // Misbehaviour: the manifest before signing, the entry after, the assets
  // envelope before sealing, or a whole answer of the profile list.
  std::function<void(const Profile&, nlohmann::json& manifest)> editManifest;
  std::function<void(const Profile&, nlohmann::json& entry)> editEntry;
  std::function<void(const Profile&, nlohmann::json& envelope)> editEnvelope;
  std::optional<HTTPTestServer::Response> profilesAnswer;
  std::optional<HTTPTestServer::Response> certAnswer;
  // Run on the connection's thread once a profile list request or a
  // certificate request has passed its checks, before the answer is made: a
  // test may hold the answer there.
  std::function<void()> beforeProfiles;
  std::function<void()> beforeLeaf;

  // What happened.
  std::vector<std::string> problems() const;
  std::vector<Install> installs() const;
  std::vector<SignedRequest> signedRequests() const;
  std::size_t profileFetches() const;

  const TestCertificate& ca() const { return ca_; }
  // The PEM an organisation publishes for an Ed25519 key.
  static std::string publicKeyPEM(const Ed25519PublicKey& key);
  // A profile list entry for `profile` sealed to `machinePublicKey`, as served.
  nlohmann::json entryFor(const Profile& profile, const std::string& machinePublicKey);

 private:
  HTTPTestServer::Response enroll(const HTTPTestServer::Request& request);
  HTTPTestServer::Response listProfiles(const std::string& installId, const HTTPTestServer::Request& request);
  HTTPTestServer::Response signCertificate(const std::string& installId, const HTTPTestServer::Request& request);
  std::optional<Install> authorised(const std::string& installId, const HTTPTestServer::Request& request);
  HTTPTestServer::Response problem(std::string text);

  TestCertificate ca_ = makeTestCA("Acme Test Leaf CA");
  mutable std::mutex mutex_;
  std::vector<std::string> problems_;
  std::vector<Install> installs_;
  std::vector<SignedRequest> signed_;
  std::size_t fetches_ = 0;
  // Last, so that it goes first: its connection threads, still answering
  // with the members above, are joined before those are destroyed.
  HTTPTestServer server_;
};

}  // namespace halcyte::testing
