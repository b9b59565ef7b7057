#pragma once

// Throw-away X.509 certificates for TLS tests (OpenSSL, P-256 keys): a CA,
// and leaves it signs for a server on 127.0.0.1 or for a client; a client
// leaf may also have an RSA key.

#include <string>
#include <utility>
#include <vector>

namespace halcyte::testing {

struct TestCertificate {
  std::string certificatePEM;
  std::string privateKeyPEM;
};

// A self-signed CA certificate.
TestCertificate makeTestCA(const std::string& commonName);
// A leaf signed by `issuer`; `forServer` adds the subject alternative names
// IP:127.0.0.1 and DNS:localhost.
TestCertificate makeTestLeaf(const std::string& commonName, const TestCertificate& issuer, bool forServer);
// A client leaf signed by `issuer` with an RSA key of `bits` bits; the key
// PEM is PKCS #8 ("BEGIN PRIVATE KEY").
TestCertificate makeTestRSALeaf(const std::string& commonName, const TestCertificate& issuer, unsigned bits = 2048);

// A certificate with a chosen subject, in order ({"O", "Example"}, {"CN",
// "a.test"}; an empty list gives an empty subject), OpenSSL subject
// alternative names ("DNS:a.test,IP:127.0.0.1"; empty: none), signed by
// `issuer` (self-signed when none).
struct TestCertificateSpec {
  std::vector<std::pair<std::string, std::string>> subject;
  std::string subjectAltNames;
  bool isCA = false;
};
TestCertificate makeTestCertificate(const TestCertificateSpec& spec, const TestCertificate* issuer);

// The DER bytes of a PEM certificate.
std::string certificateDER(const std::string& certificatePEM);

}  // namespace halcyte::testing
