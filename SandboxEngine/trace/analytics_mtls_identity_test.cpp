#include "SandboxEngine/trace/analytics_mtls_identity.h"

#include <gtest/gtest.h>

#include "Platform/core/log.h"
#include "SandboxEngine/trace/cloud_trace_test_support.h"
#include "SandboxEngine/trace/mtls_delegate.h"

namespace halcyte {
namespace {

using Kind = AnalyticsMTLSIdentity::Error::Kind;

std::optional<Kind> failureOf(AnalyticsMTLSIdentity& identities, const UUID& id) {
  auto result = identities.identity(id);
  if (result) return std::nullopt;
  return result.error().kind;
}

// Each missing or broken piece of material maps to its own error, checked in
// the order certificate, key, packing; the error names read as the log shows them.
TEST(AnalyticsMTLSIdentity, ReportsEachMissingOrBrokenPiece) {
  const auto& material = MTLSTestMaterial::shared();
  ManagedStoreFixture f;
  EXPECT_EQ(failureOf(*f.identities, f.profileId), Kind::invalidCertificate);  // nothing at all

  f.storeKey(MTLSTestMaterial::keyDER(material.leaf.privateKeyPEM));
  EXPECT_EQ(failureOf(*f.identities, f.profileId), Kind::invalidCertificate);  // key, but no cert.pem

  struct Case {
    const char* what;
    std::string certificate;
    std::optional<std::string> key;  // replaces the stored key; empty string removes it
    Kind kind;
  } cases[] = {
      {"no block", "just text\n", std::nullopt, Kind::invalidCertificate},
      {"bad Base64", "-----BEGIN CERTIFICATE-----\nM!!A\n-----END CERTIFICATE-----\n", std::nullopt,
       Kind::invalidCertificate},
      {"no end line", "-----BEGIN CERTIFICATE-----\nMIIB\n", std::nullopt, Kind::invalidCertificate},
      {"not UTF-8", "\xff\xfe" + material.leaf.certificatePEM, std::nullopt, Kind::invalidCertificate},
      {"key missing", material.leaf.certificatePEM, std::string(), Kind::missingMaterial},
      {"EC key", material.leaf.certificatePEM, MTLSTestMaterial::keyDER(material.ecLeaf.privateKeyPEM),
       Kind::missingMaterial},
      {"garbage key", material.leaf.certificatePEM, std::string("\x30\x03\x02\x01\x00", 5), Kind::missingMaterial},
      {"certificate of another key", material.ecLeaf.certificatePEM,
       MTLSTestMaterial::keyDER(material.leaf.privateKeyPEM), Kind::identityExtractionFailed},
      {"block is no certificate", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n",
       MTLSTestMaterial::keyDER(material.leaf.privateKeyPEM), Kind::pkcs12ImportFailed},
  };
  for (const auto& c : cases) {
    f.writeCertificate(c.certificate);
    if (c.key) {
      if (c.key->empty()) {
        ManagedProfileSync::deleteMTLSPrivateKey(f.keychain, f.profileId);
      } else {
        f.storeKey(*c.key);
      }
    }
    auto result = f.identities->identity(f.profileId);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
    if (c.kind == Kind::pkcs12ImportFailed) {
      EXPECT_NE(result.error().status, 0) << c.what;
      EXPECT_EQ(result.error().name(), "pkcs12ImportFailed(" + std::to_string(result.error().status) + ")");
    }
  }
}

// The first CERTIFICATE block counts, wherever it stands: text before it and
// a second certificate after it are ignored.
TEST(AnalyticsMTLSIdentity, UsesTheFirstCertificateBlockOfTheFile) {
  const auto& material = MTLSTestMaterial::shared();
  ManagedStoreFixture f;
  f.storeKey(MTLSTestMaterial::keyDER(material.leaf.privateKeyPEM));
  f.writeCertificate("Issued by the control plane\r\n" + material.leaf.certificatePEM + material.ca.certificatePEM);
  auto identity = f.identities->identity(f.profileId);
  ASSERT_TRUE(identity) << identity.error().detail;
  EXPECT_EQ((*identity)->commonName(), "managed-profile-leaf");

  // The block's own whitespace (CRLF, tabs) does not matter either.
  EXPECT_EQ(AnalyticsMTLSIdentity::derFromPEM("x-----BEGIN T-----\r\n\tAA\r\n E= \n-----END T-----", "T"),
            std::string("\0\x01", 2));
  EXPECT_FALSE(AnalyticsMTLSIdentity::derFromPEM("-----BEGIN T-----AA==-----END T-----", "CERTIFICATE"));
}

// An identity is built once and served from the cache; purge makes the next
// request build again from the current files, and a failure is never cached.
TEST(AnalyticsMTLSIdentity, CachesUntilPurgedAndRetriesAfterAFailure) {
  ManagedStoreFixture f;
  f.storeKey(MTLSTestMaterial::keyDER(MTLSTestMaterial::shared().leaf.privateKeyPEM));
  EXPECT_EQ(failureOf(*f.identities, f.profileId), Kind::invalidCertificate);
  f.installLeaf();  // the file arrives
  auto first = f.identities->identity(f.profileId);
  ASSERT_TRUE(first);

  // The cache answers even though the material is gone now.
  f.removeCertificate();
  auto second = f.identities->identity(f.profileId);
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());

  f.identities->purge(UUID::random());  // another profile: nothing changes
  EXPECT_TRUE(f.identities->identity(f.profileId));
  f.identities->purge(f.profileId);
  EXPECT_EQ(failureOf(*f.identities, f.profileId), Kind::invalidCertificate);
  f.installLeaf();
  auto rebuilt = f.identities->identity(f.profileId);
  ASSERT_TRUE(rebuilt);
  EXPECT_NE(rebuilt->get(), first->get());
}

// The delegate presents the identity through the handshake: two requests, one
// build; after a purge with the material gone, the request fails after one
// log line naming the profile and the error, and never reaches the server.
TEST(MTLSDelegate, PresentsTheProfilesIdentityOnlyWhenAsked) {
  const auto& material = MTLSTestMaterial::shared();
  ManagedStoreFixture f;
  f.installLeaf();
  using testing::HTTPTestServer;
  HTTPTestServer mutual(HTTPTestServer::TLSOptions{material.serverLeaf, material.ca.certificatePEM});
  HTTPTestServer plain(HTTPTestServer::TLSOptions{material.serverLeaf, std::nullopt});
  for (auto* server : {&mutual, &plain}) server->serve("/ingest", HTTPTestServer::Response::text(200, "ok"));
  TestCAHTTPClient http(material.ca.certificatePEM);
  auto delegate = std::make_shared<MTLSDelegate>(f.profileId, f.identities);

  HTTPRequest request;
  request.method = "POST";
  request.timeout = std::chrono::seconds(20);
  request.clientIdentityProvider = delegate->provider();
  request.url = mutual.url("/ingest");
  EXPECT_EQ(http.perform(request, {}).status, 200);
  f.removeCertificate();  // a second build would fail now
  EXPECT_EQ(http.perform(request, {}).status, 200);
  ASSERT_EQ(mutual.requests().size(), 2u);
  EXPECT_EQ(mutual.requests()[1].clientCommonName, "managed-profile-leaf");

  // A server that never asks causes no build, so no failure either.
  f.identities->purge(f.profileId);
  LogCapture log;
  request.url = plain.url("/ingest");
  EXPECT_EQ(http.perform(request, {}).status, 200);
  EXPECT_FALSE(log.contains("no mTLS identity"));

  request.url = mutual.url("/ingest");
  EXPECT_THROW(http.perform(request, {}), HTTPError);
  EXPECT_EQ(mutual.requests().size(), 2u);
  EXPECT_EQ(log.text(), "[CloudTraceUploader] no mTLS identity for profile " + f.profileId.string() +
                            ": invalidCertificate\n");
}

}  // namespace
}  // namespace halcyte
