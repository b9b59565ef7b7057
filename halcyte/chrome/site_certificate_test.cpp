/*
 * Checks how page addresses are classified and how certificates are parsed, summarised, verified
 * and dated. The certificate cases mint their chains as they run: an authority is made without an
 * issuer, leaves are signed by it and turned into DER, and parseCertificateChain reads them back
 * before they are summarised or evaluated. The trusted root travels separately, as PEM text inside
 * TrustAnchors.
 */
#include "halcyte/chrome/site_certificate.h"

#include <gtest/gtest.h>
#include <openssl/x509.h>

#include "halcyte/chrome/site_address.h"
#include "testing/test_certificates.h"

namespace halcyte {
namespace {

using testing::certificateDER;
using testing::makeTestCertificate;
using testing::TestCertificate;

TEST(SiteAddress, ConnectionClassHostLineAndOrigin) {
  using Connection = SiteAddress::Connection;
  struct Case {
    std::string url;
    Connection connection;
    std::string hostLine;
    std::optional<std::string> origin;
  };
  // The origin is present in the https rows alone. It keeps port 8443 but drops 443, the scheme's
  // default, while the host line shows no port in either row. A URL without a host, such as
  // about:blank, and text that is not a URL become the host line whole.
  const std::vector<Case> cases = {
      {"https://a.test/x?q=1", Connection::https, "a.test", "https://a.test"},
      {"HTTPS://a.test/", Connection::https, "a.test", "HTTPS://a.test"},  // the scheme as spelled
      {"https://a.test:8443/", Connection::https, "a.test", "https://a.test:8443"},  // keeps its port
      {"https://a.test:443/", Connection::https, "a.test", "https://a.test"},
      {"http://a.test/", Connection::plain, "a.test", std::nullopt},
      {"about:blank", Connection::plain, "about:blank", std::nullopt},
      {"file:///etc/hosts", Connection::plain, "file:///etc/hosts", std::nullopt},
      {"not a url", Connection::unavailable, "not a url", std::nullopt},
      {"", Connection::unavailable, "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto address = SiteAddress::of(c.url);
    EXPECT_EQ(address.connection, c.connection) << c.url;
    EXPECT_EQ(address.hostLine, c.hostLine) << c.url;
    EXPECT_EQ(address.origin, c.origin) << c.url;
  }
}

class SiteCertificateTest : public ::testing::Test {
 protected:
  // The null issuer puts the certificate at the top of its chain, so its PEM can serve as a root.
  static TestCertificate ca(std::vector<std::pair<std::string, std::string>> subject) {
    return makeTestCertificate({std::move(subject), "", true}, nullptr);
  }
  static std::string leaf(std::vector<std::pair<std::string, std::string>> subject, const TestCertificate& issuer,
                          std::string names = "DNS:a.test") {
    return certificateDER(makeTestCertificate({std::move(subject), std::move(names), false}, &issuer).certificatePEM);
  }
};

TEST_F(SiteCertificateTest, SummaryFallsBackThroughTheNames) {
  auto namedCA = ca({{"O", "Root Org"}, {"CN", "Root CA"}});
  // The unit stands before the organisation on purpose: the issuer text must still be "Only Org",
  // since the issuer's fallback passes over units. The authority below has only a country, which
  // leads to "Unknown issuer".
  auto orgOnlyCA = ca({{"OU", "Unit"}, {"O", "Only Org"}});
  auto namelessCA = ca({{"C", "DE"}});
  struct Case {
    const char* what;
    std::string der;
    std::string subject;
    std::string issuer;
  };
  // The subject falls back in the name's own order, so "Unit A" wins over "Org A" because it comes
  // first. An empty subject stays empty, whereas an issuer without a usable name gets a substitute
  // text.
  const std::vector<Case> cases = {
      {"common names", leaf({{"O", "Org"}, {"CN", "a.test"}}, namedCA), "a.test", "Root CA"},
      {"no CN: the first of O, OU, e-mail in order", leaf({{"OU", "Unit A"}, {"O", "Org A"}}, orgOnlyCA), "Unit A",
       "Only Org"},
      {"e-mail only", leaf({{"emailAddress", "x@a.test"}}, namelessCA), "x@a.test", "Unknown issuer"},
      {"empty subject", leaf({}, namedCA), "", "Root CA"},
  };
  for (const auto& c : cases) {
    auto chain = parseCertificateChain({c.der});
    // Fatal, because front() on an empty vector is undefined.
    ASSERT_EQ(chain.size(), 1u) << c.what;
    auto summary = CertificateSummary::from(*chain.front());
    EXPECT_EQ(summary.subject, c.subject) << c.what;
    EXPECT_EQ(summary.issuer, c.issuer) << c.what;
    // Also fatal: the comparison after it dereferences both optionals.
    ASSERT_TRUE(summary.notBefore && summary.notAfter) << c.what;
    EXPECT_LT(*summary.notBefore, *summary.notAfter);
  }
}

TEST_F(SiteCertificateTest, ParsingDropsWhatIsNotOneCertificate) {
  auto root = ca({{"CN", "Root"}});
  std::string good = leaf({{"CN", "a.test"}}, root);
  // Of the five blobs only the second survives. The one with a trailing "x" starts with a complete
  // certificate, so dropping it shows that the parser must consume the whole blob and not merely
  // find a certificate at its start.
  auto chain = parseCertificateChain({"not a certificate", good, good.substr(0, good.size() / 2), good + "x", ""});
  ASSERT_EQ(chain.size(), 1u);
  EXPECT_EQ(CertificateSummary::from(*chain.front()).subject, "a.test");
  EXPECT_TRUE(parseCertificateChain({}).empty());
}

TEST_F(SiteCertificateTest, OnlyAVerifiedChainForTheHostIsTrusted) {
  auto root = ca({{"CN", "Profile Root"}});
  auto stranger = ca({{"CN", "Stranger Root"}});
  auto intermediate = makeTestCertificate({{{"CN", "Intermediate"}}, "", true}, &root);
  std::string viaIntermediate = certificateDER(
      makeTestCertificate({{{"CN", "a.test"}}, "DNS:a.test", false}, &intermediate).certificatePEM);
  // The custom root is added to the host's store and does not replace it. As systemRoots is left
  // unset, these evaluations read that store from disk.
  TrustAnchors profile{true, {root.certificatePEM}};
  struct Case {
    const char* what;
    std::vector<std::string> chain;
    std::string host;
    TrustAnchors anchors;
    bool trusted;
  };
  // A leaf signed by the intermediate verifies only when the intermediate is sent along, even
  // though the root above it is trusted. In the IP row the common name is "x", so the match comes
  // from the alternative name.
  const std::vector<Case> cases = {
      {"signed by a custom root", {leaf({{"CN", "a.test"}}, root)}, "a.test", profile, true},
      {"through an intermediate",
       {viaIntermediate, certificateDER(intermediate.certificatePEM)}, "a.test", profile, true},
      {"intermediate missing", {viaIntermediate}, "a.test", profile, false},
      {"untrusted root", {leaf({{"CN", "a.test"}}, stranger)}, "a.test", profile, false},
      {"no custom roots", {leaf({{"CN", "a.test"}}, root)}, "a.test", {true, {}}, false},
      {"wrong host", {leaf({{"CN", "a.test"}}, root)}, "b.test", profile, false},
      {"IP address", {leaf({{"CN", "x"}}, root, "IP:127.0.0.1")}, "127.0.0.1", profile, true},
      {"empty chain", {}, "a.test", profile, false},
  };
  for (const auto& c : cases) {
    auto trust = evaluateServerChain(parseCertificateChain(c.chain), c.host, c.anchors);
    EXPECT_EQ(trust.trusted, c.trusted) << c.what << ": " << trust.reason;
    // The reason must be empty exactly when the chain is trusted; a refusal without a text fails
    // here too.
    EXPECT_EQ(trust.reason.empty(), c.trusted) << c.what;
  }
  // Expired at the time of the check.
  auto trust = evaluateServerChain(parseCertificateChain({leaf({{"CN", "a.test"}}, root)}), "a.test", profile,
                                   std::time(nullptr) + 400 * 24 * 3600);
  // The leaf, host and anchors equal those of the first row, so only the clock differs. It is set
  // 34,560,000 seconds ahead, which has to lie beyond the lifetime of a test certificate.
  EXPECT_FALSE(trust.trusted);
  EXPECT_NE(trust.reason.find("expired"), std::string::npos) << trust.reason;
}

TEST(CertificateValidity, MediumDatesJoinedByAnEnDash) {
  // 2024-03-05 and 2025-03-05, noon UTC: the same day in every time zone the build runs in.
  std::string line = formatValidity(1709640000, 1741176000);
  // The order and spelling of day and month depend on the locale, so only the separator and the
  // two years are checked.
  EXPECT_NE(line.find(" \u2013 "), std::string::npos) << line;
  EXPECT_NE(line.find("2024"), std::string::npos) << line;
  EXPECT_NE(line.find("2025"), std::string::npos) << line;
}

}  // namespace
}  // namespace halcyte
