#include "Platform/http/client_identity.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <atomic>

#include "Platform/http/http_client.h"
#include "testing/http_test_server.h"
#include "testing/test_certificates.h"

namespace halcyte {
namespace {

using testing::HTTPTestServer;

// A PKCS #12 made by OpenSSL itself; `withKey` false leaves the key out.
std::string pkcs12Of(const testing::TestCertificate& leaf, const char* password, bool withKey = true) {
  BIO* bio = BIO_new_mem_buf(leaf.certificatePEM.data(), int(leaf.certificatePEM.size()));
  X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  bio = BIO_new_mem_buf(leaf.privateKeyPEM.data(), int(leaf.privateKeyPEM.size()));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  PKCS12* p12 = PKCS12_create(password, nullptr, withKey ? key : nullptr, certificate, nullptr, 0, 0, 2048, 0, 0);
  unsigned char* der = nullptr;
  const int length = p12 ? i2d_PKCS12(p12, &der) : 0;
  std::string blob(reinterpret_cast<char*>(der), std::size_t(length > 0 ? length : 0));
  OPENSSL_free(der);
  PKCS12_free(p12);
  EVP_PKEY_free(key);
  X509_free(certificate);
  return blob;
}

struct Fixture {
  testing::TestCertificate ca = testing::makeTestCA("Identity CA");
  testing::TestCertificate leaf = testing::makeTestLeaf("profile-leaf", ca, false);
};

// Opening keeps the certificate with its key; every broken blob is told apart
// as an import failure (with a non-zero status) or a blob without an identity.
TEST(ClientIdentity, OpensAPKCS12InMemoryAndReportsEachFailure) {
  Fixture f;
  auto identity = ClientIdentity::fromPKCS12(pkcs12Of(f.leaf, "one-time"), "one-time");
  ASSERT_TRUE(identity) << identity.error().detail;
  EXPECT_EQ((*identity)->commonName(), "profile-leaf");

  using Kind = ClientIdentityImportError::Kind;
  struct Case {
    const char* what;
    std::string blob;
    const char* password;
    Kind kind;
  } cases[] = {
      {"wrong password", pkcs12Of(f.leaf, "one-time"), "another", Kind::importFailed},
      {"not DER", "not a pkcs12 blob", "one-time", Kind::importFailed},
      {"empty", "", "one-time", Kind::importFailed},
      {"certificate only", pkcs12Of(f.leaf, "one-time", false), "one-time", Kind::noIdentity},
  };
  for (const auto& c : cases) {
    auto result = ClientIdentity::fromPKCS12(c.blob, c.password);
    ASSERT_FALSE(result) << c.what;
    EXPECT_EQ(result.error().kind, c.kind) << c.what;
    if (c.kind == Kind::importFailed) {
      EXPECT_NE(result.error().status, 0) << c.what;
    }
  }
}

// The provider runs from the handshake only when the server asks: once per
// request to a server that requires a certificate, never for one that does
// not ask, and no identity fails the request before it reaches the server.
TEST(ClientIdentityProvider, IsAskedOnlyWhenTheServerRequestsACertificate) {
  Fixture f;
  auto identity = ClientIdentity::fromPKCS12(pkcs12Of(f.leaf, "pw"), "pw");
  ASSERT_TRUE(identity);
  const auto serverLeaf = testing::makeTestLeaf("127.0.0.1", f.ca, true);
  HTTPTestServer mutual(HTTPTestServer::TLSOptions{serverLeaf, f.ca.certificatePEM});
  HTTPTestServer plain(HTTPTestServer::TLSOptions{serverLeaf, std::nullopt});
  for (auto* server : {&mutual, &plain}) server->serve("/ingest", HTTPTestServer::Response::text(204, ""));
  auto http = makeCurlHTTPClient();

  std::atomic<int> asked{0};
  std::shared_ptr<const ClientIdentity> offered = *identity;
  HTTPRequest request;
  request.method = "POST";
  request.timeout = std::chrono::seconds(20);
  request.trustedCertificatesPEM = f.ca.certificatePEM;
  request.clientIdentityProvider = [&]() -> std::shared_ptr<const ClientIdentity> {
    ++asked;
    return offered;
  };

  request.url = mutual.url("/ingest");
  EXPECT_EQ(http->perform(request).status, 204);
  EXPECT_EQ(http->perform(request).status, 204);
  EXPECT_EQ(asked.load(), 2);
  ASSERT_EQ(mutual.requests().size(), 2u);
  EXPECT_EQ(mutual.requests()[1].clientCommonName, "profile-leaf");

  request.url = plain.url("/ingest");
  EXPECT_EQ(http->perform(request).status, 204);
  EXPECT_EQ(asked.load(), 2);
  EXPECT_FALSE(plain.requests().at(0).clientCommonName);

  // No identity: the handshake stops, whatever the provider's way of saying so.
  request.url = mutual.url("/ingest");
  for (bool throws : {false, true}) {
    offered = nullptr;
    request.clientIdentityProvider = [&, throws]() -> std::shared_ptr<const ClientIdentity> {
      ++asked;
      if (throws) throw std::runtime_error("keychain gone");
      return offered;
    };
    try {
      http->perform(request);
      ADD_FAILURE() << "request without an identity succeeded";
    } catch (const HTTPError& error) {
      EXPECT_EQ(error.code(), HTTPError::Code::clientCertificateRejected) << error.what();
    }
  }
  EXPECT_EQ(asked.load(), 4);
  EXPECT_EQ(mutual.requests().size(), 2u);
}

}  // namespace
}  // namespace halcyte
