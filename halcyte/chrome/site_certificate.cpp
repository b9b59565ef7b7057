/*
 * Decodes DER certificates with OpenSSL, reduces one to names and dates for display, and decides
 * whether a chain vouches for a host as a TLS server. The evaluation takes a chain such as the
 * parser returns and relies on its order: the first certificate is the site's own, the others only
 * help to reach a root. Failed OpenSSL calls leave entries in a per-thread error queue, so parsing
 * and evaluation clear it to keep stale errors from later calls.
 */
#include "halcyte/chrome/site_certificate.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <unicode/datefmt.h>
#include <unicode/unistr.h>

#include <memory>

namespace halcyte {
namespace {

// Reads the first entry of type `nid` as UTF-8, or gives an empty string when it is absent or
// can't be converted. OpenSSL allocates the buffer, so the bytes are copied by length and the
// buffer is then released.
std::string entryText(const X509_NAME* name, int nid) {
  int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return {};
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, index));
  unsigned char* utf8 = nullptr;
  int length = ASN1_STRING_to_UTF8(&utf8, data);
  if (length < 0 || utf8 == nullptr) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

// The first entry of `name`, in the name's order, whose type is one of `nids`.
std::string firstEntryOf(const X509_NAME* name, std::initializer_list<int> nids) {
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    int nid = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry));
    for (int wanted : nids) {
      if (nid != wanted) continue;
      unsigned char* utf8 = nullptr;
      int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
      // An empty or unconvertible value doesn't end the search; later entries still get their
      // turn.
      if (length <= 0 || utf8 == nullptr) {
        OPENSSL_free(utf8);
        continue;
      }
      std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
      OPENSSL_free(utf8);
      return text;
    }
  }
  return {};
}

// Null is caught first because ASN1_TIME_to_tm would answer it with the current time. The
// resulting fields are UTC, hence timegm; mktime would shift them by the local offset.
std::optional<std::time_t> timeOf(const ASN1_TIME* time) {
  if (time == nullptr) return std::nullopt;
  std::tm parts{};
  if (ASN1_TIME_to_tm(time, &parts) != 1) return std::nullopt;
  return timegm(&parts);
}

std::string formatDate(std::time_t time) {
  std::unique_ptr<icu::DateFormat> format(icu::DateFormat::createDateInstance(icu::DateFormat::kMedium));
  if (!format) return {};
  icu::UnicodeString text;
  // UDate counts milliseconds, so 86400 s becomes 86400000. The text follows ICU's default locale
  // and time zone.
  format->format(static_cast<UDate>(time) * 1000.0, text);
  std::string utf8;
  text.toUTF8String(utf8);
  return utf8;
}

using StorePtr = std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)>;
using StoreContextPtr = std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)>;
using StackPtr = std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)>;

}  // namespace

std::vector<CertificateRef> parseCertificateChain(const std::vector<std::string>& derBlobs) {
  std::vector<CertificateRef> chain;
  for (const auto& blob : derBlobs) {
    const auto* bytes = reinterpret_cast<const unsigned char*>(blob.data());
    const unsigned char* cursor = bytes;
    // d2i_X509 moves `cursor` past what it decoded, while `bytes` keeps the start for the length
    // comparison.
    X509* certificate = d2i_X509(nullptr, &cursor, static_cast<long>(blob.size()));
    // One certificate and nothing after it.
    if (certificate != nullptr && cursor == bytes + blob.size()) {
      chain.emplace_back(certificate, X509_free);
    } else {
      // Handles both a failed decode (X509_free accepts null) and a certificate with trailing
      // bytes. The blob is skipped and later ones move up, so the chain can be shorter than the
      // input.
      X509_free(certificate);
    }
  }
  ERR_clear_error();
  return chain;
}

CertificateSummary CertificateSummary::from(const X509& certificate) {
  CertificateSummary summary;
  const X509_NAME* subject = X509_get_subject_name(&certificate);
  summary.subject = entryText(subject, NID_commonName);
  if (summary.subject.empty()) {
    summary.subject =
        firstEntryOf(subject, {NID_organizationName, NID_organizationalUnitName, NID_pkcs9_emailAddress});
  }
  const X509_NAME* issuer = X509_get_issuer_name(&certificate);
  summary.issuer = entryText(issuer, NID_commonName);
  if (summary.issuer.empty()) summary.issuer = entryText(issuer, NID_organizationName);
  // The issuer thus always has text, whereas the subject may stay empty; describeCertificate
  // substitutes for that itself.
  if (summary.issuer.empty()) summary.issuer = "Unknown issuer";
  summary.notBefore = timeOf(X509_get0_notBefore(&certificate));
  summary.notAfter = timeOf(X509_get0_notAfter(&certificate));
  return summary;
}

std::string formatValidity(std::time_t notBefore, std::time_t notAfter) {
  return formatDate(notBefore) + " \u2013 " + formatDate(notAfter);
}

std::string describeCertificate(const X509& certificate) {
  auto summary = CertificateSummary::from(certificate);
  return (summary.subject.empty() ? std::string("(no name)") : summary.subject) + " \u2014 issued by " + summary.issuer;
}

// Builds the trust store, verifies the chain, then checks the host, so a host mismatch is reported
// only for a chain that already verified.
ChainTrust evaluateServerChain(const std::vector<CertificateRef>& chain, const std::string& host,
                               const TrustAnchors& anchors, std::optional<std::time_t> when) {
  if (chain.empty()) return {false, "no certificate"};
  StorePtr store(X509_STORE_new(), X509_STORE_free);
  if (!store) return {false, "the certificate store is unavailable"};
  // Supplied system roots replace OpenSSL's default paths; without `systemStore` only the custom
  // roots count.
  if (anchors.systemStore && anchors.systemRoots) {
    for (const auto& root : *anchors.systemRoots) X509_STORE_add_cert(store.get(), root.get());
  } else if (anchors.systemStore) {
    X509_STORE_set_default_paths(store.get());
  }
  for (const auto& pem : anchors.customRootPEMs) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    // One text may hold several PEM blocks, so reading goes on until it fails. The store takes its
    // own reference, so this one is released.
    while (X509* root = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store.get(), root);
      X509_free(root);
    }
  }
  // The read that ends each loop above leaves an error queued even when all went well.
  ERR_clear_error();

  // Pushing takes no reference, so the deleter frees only the stack and `chain` keeps owning the
  // certificates.
  StackPtr intermediates(sk_X509_new_null(), [](STACK_OF(X509)* stack) { sk_X509_free(stack); });
  for (std::size_t i = 1; i < chain.size(); ++i) sk_X509_push(intermediates.get(), chain[i].get());

  StoreContextPtr context(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!context || X509_STORE_CTX_init(context.get(), store.get(), chain.front().get(), intermediates.get()) != 1) {
    return {false, "the certificate couldn’t be checked"};
  }
  X509_VERIFY_PARAM* parameters = X509_STORE_CTX_get0_param(context.get());
  X509_VERIFY_PARAM_set_purpose(parameters, X509_PURPOSE_SSL_SERVER);
  // Without `when`, validity is judged at the current time.
  if (when) X509_VERIFY_PARAM_set_time(parameters, *when);
  int verified = X509_verify_cert(context.get());
  if (verified != 1) {
    std::string reason = X509_verify_cert_error_string(X509_STORE_CTX_get_error(context.get()));
    ERR_clear_error();
    return {false, reason};
  }
  // The host: an IP address literal must match an IP entry, a name a DNS entry.
  bool matches = X509_check_ip_asc(chain.front().get(), host.c_str(), 0) == 1 ||
                 X509_check_host(chain.front().get(), host.data(), host.size(), 0, nullptr) == 1;
  ERR_clear_error();
  if (!matches) return {false, "the certificate is for another site"};
  return {true, {}};
}

}  // namespace halcyte
