#pragma once

// The server certificates the guest saw for a page, read on the host
// (OpenSSL 3): parsing the DER blobs, the summary the site-information
// popover shows, and the trust evaluation that alone lets it call a
// connection secure. Pure functions over immutable certificates; any thread.

#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

typedef struct x509_st X509;

namespace halcyte {

using CertificateRef = std::shared_ptr<X509>;

// The blobs that are one DER X.509 certificate each, in order; the others
// are dropped.
std::vector<CertificateRef> parseCertificateChain(const std::vector<std::string>& derBlobs);

struct CertificateSummary {
  std::string subject;  // empty when the certificate names none
  std::string issuer;   // common name, else organisation, else "Unknown issuer"
  std::optional<std::time_t> notBefore;
  std::optional<std::time_t> notAfter;
  bool operator==(const CertificateSummary&) const = default;

  // Subject: the common name, else the first organisation, organisational
  // unit or e-mail address in the name's order. Never fails.
  static CertificateSummary from(const X509& certificate);
};

// "notBefore – notAfter" in the medium date style of the current locale
// and time zone (ICU).
std::string formatValidity(std::time_t notBefore, std::time_t notAfter);

// One certificate as a line of the chain dialog: subject and issuer.
std::string describeCertificate(const X509& certificate);

struct ChainTrust {
  bool trusted = false;
  std::string reason;  // why not, for the user; empty when trusted
};

struct TrustAnchors {
  bool systemStore = true;                 // the host's default certificate store
  std::vector<std::string> customRootPEMs;  // the profile's extra roots
  // The system store's roots read beforehand (SystemTrustStore). When
  // systemStore is set without them, the store is read from disk during the
  // evaluation.
  std::shared_ptr<const std::vector<CertificateRef>> systemRoots;
};

// Verifies `chain` (leaf first, the rest as intermediates) for a TLS server
// named `host` at `when` (now when none): the chain must lead to a trusted
// root and the leaf must match the host (name or IP address). Touches no
// disk when the anchors carry their system roots.
ChainTrust evaluateServerChain(const std::vector<CertificateRef>& chain, const std::string& host,
                               const TrustAnchors& anchors, std::optional<std::time_t> when = std::nullopt);

}  // namespace halcyte
