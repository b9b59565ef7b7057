#pragma once

// Fixtures for the uploader and identity tests: a managed store in a temp
// directory with one profile's mTLS leaf (an RSA certificate in cert.pem, its
// PKCS #1 key in an in-memory keychain), an ingest server over mutual TLS
// that knows the leaf's CA, and an HTTP client that trusts the server's test
// CA (the uploader itself never pins one).

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/http/http_client.h"
#include "Platform/settings/user_defaults.h"
#include "SandboxEngine/managed/managed_profile_store.h"
#include "SandboxEngine/managed/managed_profile_sync.h"
#include "SandboxEngine/trace/analytics_mtls_identity.h"
#include "testing/http_test_server.h"
#include "testing/memory_keychain.h"
#include "testing/test_certificates.h"
#include "testing/test_support.h"

namespace halcyte {

// RSA key generation is slow: one CA and leaf serve every test.
struct MTLSTestMaterial {
  testing::TestCertificate ca = testing::makeTestCA("Halcyte Managed CA");
  testing::TestCertificate leaf = testing::makeTestRSALeaf("managed-profile-leaf", ca);
  testing::TestCertificate serverLeaf = testing::makeTestLeaf("127.0.0.1", ca, /*forServer=*/true);
  // A P-256 key, where the store must hold an RSA one.
  testing::TestCertificate ecLeaf = testing::makeTestLeaf("ec-leaf", ca, /*forServer=*/false);

  static const MTLSTestMaterial& shared() {
    static const MTLSTestMaterial material;
    return material;
  }

  // The traditional DER of a PEM key: PKCS #1 for RSA, SEC 1 for EC.
  static std::string keyDER(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
    unsigned char* der = nullptr;
    const int length = key ? i2d_PrivateKey(key, &der) : 0;
    std::string bytes(reinterpret_cast<char*>(der), std::size_t(length > 0 ? length : 0));
    OPENSSL_free(der);
    EVP_PKEY_free(key);
    return bytes;
  }
};

struct ManagedStoreFixture {
  testing::TempDir root;
  testing::MemoryKeychain keychain;
  UserDefaults defaults{std::filesystem::path{}};
  ManagedProfileStore store{root.path(), keychain, defaults, nullptr};
  std::shared_ptr<AnalyticsMTLSIdentity> identities = std::make_shared<AnalyticsMTLSIdentity>(store, keychain);
  UUID profileId = UUID::random();

  void writeCertificate(const std::string& text) {
    std::filesystem::create_directories(store.mtlsDir(profileId));
    std::ofstream(store.mtlsCertURL(profileId), std::ios::binary | std::ios::trunc) << text;
  }
  void removeCertificate() { std::filesystem::remove(store.mtlsCertURL(profileId)); }
  void storeKey(const std::string& der) {
    ASSERT_TRUE(ManagedProfileSync::storeMTLSPrivateKey(keychain, der, profileId, "01"));
  }
  // The sync's finished state: certificate and key in place.
  void installLeaf() {
    const auto& material = MTLSTestMaterial::shared();
    writeCertificate(material.leaf.certificatePEM);
    storeKey(MTLSTestMaterial::keyDER(material.leaf.privateKeyPEM));
  }
};

// Curl with the test CA as its only trusted root, in place of the system's.
// Keeps the last request as its caller made it.
class TestCAHTTPClient final : public HTTPClient {
 public:
  explicit TestCAHTTPClient(std::string caPEM) : caPEM_(std::move(caPEM)) {}
  HTTPResponse perform(const HTTPRequest& request, const HTTPTransferHandlers& handlers) override {
    {
      std::lock_guard lock(mutex_);
      last_ = request;
    }
    HTTPRequest pinned = request;
    pinned.trustedCertificatesPEM = caPEM_;
    return curl_->perform(pinned, handlers);
  }
  std::optional<HTTPRequest> lastRequest() const {
    std::lock_guard lock(mutex_);
    return last_;
  }

 private:
  std::string caPEM_;
  mutable std::mutex mutex_;
  std::optional<HTTPRequest> last_;
  std::unique_ptr<HTTPClient> curl_ = makeCurlHTTPClient();
};

}  // namespace halcyte
