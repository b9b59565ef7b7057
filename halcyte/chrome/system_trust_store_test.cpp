#include "halcyte/chrome/system_trust_store.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/test_certificates.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using testing::certificateDER;
using testing::makeTestCertificate;

// Points OpenSSL's default store at a folder of the test's for one test.
struct ScopedStoreLocation {
  ScopedStoreLocation(const std::filesystem::path& file, const std::filesystem::path& folder) {
    ::setenv("SSL_CERT_FILE", file.c_str(), 1);
    ::setenv("SSL_CERT_DIR", folder.c_str(), 1);
  }
  ~ScopedStoreLocation() {
    ::unsetenv("SSL_CERT_FILE");
    ::unsetenv("SSL_CERT_DIR");
  }
};

// The bundle file and the hashed files of the folder, each root once; a file
// in the folder without a hashed name is not OpenSSL's and is left out. A
// chain is then checked against the roots read, with no disk involved.
TEST(SystemTrustStore, ReadsTheBundleAndHashedFilesOnceAndChecksAgainstThem) {
  testing::TempDir dir;
  auto a = makeTestCertificate({{{"CN", "Root A"}}, "", true}, nullptr);
  auto b = makeTestCertificate({{{"CN", "Root B"}}, "", true}, nullptr);
  auto c = makeTestCertificate({{{"CN", "Root C"}}, "", true}, nullptr);
  auto stray = makeTestCertificate({{{"CN", "Stray"}}, "", true}, nullptr);
  std::filesystem::create_directories(dir / "certs");
  std::ofstream(dir / "bundle.pem") << a.certificatePEM << b.certificatePEM << a.certificatePEM;
  std::ofstream(dir / "certs" / "0a1b2c3d.0") << c.certificatePEM;
  std::ofstream(dir / "certs" / "0a1b2c3d.1") << b.certificatePEM;  // the bundle's B again
  std::ofstream(dir / "certs" / "stray.pem") << stray.certificatePEM;
  ScopedStoreLocation location(dir / "bundle.pem", dir / "certs");

  auto roots = SystemTrustStore::read();
  std::vector<std::string> names;
  for (const auto& root : *roots) names.push_back(CertificateSummary::from(*root).subject);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Root A", "Root B", "Root C"}));

  auto chainUnder = [](const testing::TestCertificate& issuer) {
    return parseCertificateChain(
        {certificateDER(makeTestCertificate({{{"CN", "a.test"}}, "DNS:a.test", false}, &issuer).certificatePEM)});
  };
  TrustAnchors anchors{true, {}, roots};
  EXPECT_TRUE(evaluateServerChain(chainUnder(c), "a.test", anchors).trusted);
  EXPECT_FALSE(evaluateServerChain(chainUnder(stray), "a.test", anchors).trusted);
  anchors.systemRoots = std::make_shared<const SystemTrustStore::Roots>();
  EXPECT_FALSE(evaluateServerChain(chainUnder(c), "a.test", anchors).trusted) << "only the roots handed over count";
}

}  // namespace
}  // namespace halcyte
