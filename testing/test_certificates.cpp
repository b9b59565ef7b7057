/*
 * Builds X.509 certificates and their keys in memory with OpenSSL and returns both as PEM text.
 * The public makers choose subject, issuer, names and key type, and make() does the work: generate
 * a key, fill in the fields, add the extensions, sign, write out. An issuer arrives as PEM as
 * well, so its certificate and key are parsed again for each signature. A step that fails its
 * check throws std::runtime_error, and the Owned pointers free what was built so far.
 */
#include "testing/test_certificates.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <stdexcept>

namespace halcyte::testing {
namespace {

struct Free {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
  void operator()(X509* certificate) const { X509_free(certificate); }
  void operator()(BIO* bio) const { BIO_free(bio); }
  void operator()(X509_EXTENSION* extension) const { X509_EXTENSION_free(extension); }
};
template <class T>
using Owned = std::unique_ptr<T, Free>;

// OpenSSL's results differ by function (1, a positive length, a non-null pointer), so callers
// compare first and pass only the verdict.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test certificate: ") + what);
}

// The data pointer leads into the BIO's own buffer, which has no terminating zero; the text is
// copied by length while the BIO still lives.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(length));
}

Owned<EVP_PKEY> readKey(const std::string& pem) {
  // The BIO reads straight from `pem` without copying it, so `pem` has to stay unchanged until
  // parsing ends.
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<EVP_PKEY> key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  check(key != nullptr, "read key");
  return key;
}

Owned<X509> readCertificate(const std::string& pem) {
  Owned<BIO> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Owned<X509> certificate(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  check(certificate != nullptr, "read certificate");
  return certificate;
}

void addExtension(X509* certificate, X509* issuer, int nid, const char* value) {
  X509V3_CTX context;
  X509V3_set_ctx_nodb(&context);
  X509V3_set_ctx(&context, issuer, certificate, nullptr, nullptr, 0);
  // X509_add_ext stores a copy, so this extension is still ours to free; -1 appends it after those
  // already there.
  Owned<X509_EXTENSION> extension(X509V3_EXT_conf_nid(nullptr, &context, nid, value));
  check(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "extension");
}

TestCertificate make(const std::vector<std::pair<std::string, std::string>>& subject, const TestCertificate* issuer,
                     bool isCA, const std::string& altNames, unsigned rsaBits = 0) {
  // `rsaBits` of 0 selects a P-256 key; any other value is the RSA key size.
  Owned<EVP_PKEY> key(rsaBits ? EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(rsaBits))
                              : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  check(key != nullptr, "keygen");
  Owned<X509> certificate(X509_new());
  check(certificate != nullptr, "X509_new");
  // Shared by all certificates of the process, so two from the same issuer get different serial
  // numbers.
  static long serial = 1;
  // The field counts from zero: 2 means X.509 version 3, which the extensions below need.
  check(X509_set_version(certificate.get(), 2) == 1, "version");
  check(ASN1_INTEGER_set(X509_get_serialNumber(certificate.get()), serial++) == 1, "serial");
  // Made at 12:00, a certificate is valid from 11:00 until 12:00 the next day, so a clock slightly
  // behind still accepts it.
  check(X509_gmtime_adj(X509_getm_notBefore(certificate.get()), -3600) != nullptr, "notBefore");
  check(X509_gmtime_adj(X509_getm_notAfter(certificate.get()), 24 * 3600) != nullptr, "notAfter");
  check(X509_set_pubkey(certificate.get(), key.get()) == 1, "pubkey");
  X509_NAME* name = X509_get_subject_name(certificate.get());
  for (const auto& [field, value] : subject) {
    check(X509_NAME_add_entry_by_txt(name, field.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.c_str()), -1, -1, 0) == 1,
          "subject");
  }

  Owned<X509> issuerCertificate;
  Owned<EVP_PKEY> issuerKey;
  if (issuer) {
    issuerCertificate = readCertificate(issuer->certificatePEM);
    issuerKey = readKey(issuer->privateKeyPEM);
  }
  // Without an issuer the certificate is its own signer. Its subject must be filled in before this
  // point, since the next step copies the signer's subject as the issuer name.
  X509* signer = issuer ? issuerCertificate.get() : certificate.get();
  check(X509_set_issuer_name(certificate.get(), X509_get_subject_name(signer)) == 1, "issuer");
  addExtension(certificate.get(), signer, NID_basic_constraints, isCA ? "critical,CA:TRUE" : "CA:FALSE");
  if (isCA) addExtension(certificate.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  if (!altNames.empty()) addExtension(certificate.get(), signer, NID_subject_alt_name, altNames.c_str());
  // Signing comes last because the signature covers every field and extension set above.
  check(X509_sign(certificate.get(), issuer ? issuerKey.get() : key.get(), EVP_sha256()) > 0, "sign");

  Owned<BIO> certificateBio(BIO_new(BIO_s_mem()));
  Owned<BIO> keyBio(BIO_new(BIO_s_mem()));
  check(PEM_write_bio_X509(certificateBio.get(), certificate.get()) == 1, "write certificate");
  // No cipher is given, so the key is written unencrypted and readKey() can load it without a
  // password.
  check(PEM_write_bio_PrivateKey(keyBio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  return {bioText(certificateBio.get()), bioText(keyBio.get())};
}

}  // namespace

constexpr const char* kLoopbackNames = "IP:127.0.0.1,DNS:localhost";

TestCertificate makeTestCA(const std::string& commonName) { return make({{"CN", commonName}}, nullptr, true, ""); }

TestCertificate makeTestLeaf(const std::string& commonName, const TestCertificate& issuer, bool forServer) {
  return make({{"CN", commonName}}, &issuer, false, forServer ? kLoopbackNames : "");
}

TestCertificate makeTestRSALeaf(const std::string& commonName, const TestCertificate& issuer, unsigned bits) {
  return make({{"CN", commonName}}, &issuer, false, "", bits);
}

TestCertificate makeTestCertificate(const TestCertificateSpec& spec, const TestCertificate* issuer) {
  return make(spec.subject, issuer, spec.isCA, spec.subjectAltNames);
}

std::string certificateDER(const std::string& certificatePEM) {
  Owned<X509> certificate = readCertificate(certificatePEM);
  unsigned char* der = nullptr;
  // With a null `der`, i2d_X509 allocates the buffer itself; it is copied by length, as DER may
  // contain zero bytes, and then released with OPENSSL_free.
  int length = i2d_X509(certificate.get(), &der);
  check(length > 0, "DER");
  std::string bytes(reinterpret_cast<char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return bytes;
}

}  // namespace halcyte::testing
