/*
 * Generates RSA keys, builds requests from them and reads the results back through OpenSSL to
 * check the fields one by one. The certificate test goes a step further: a helper turns a request
 * into a self-signed certificate with a chosen end time, which the certificate reader then parses.
 * No fixture files are needed, since keys and certificates are made during the run.
 */
#include "Platform/crypto/certificate_request.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <ctime>

#include "Platform/crypto/x509_certificate.h"

namespace halcyte {
namespace {

struct Request {
  X509_REQ* csr = nullptr;
  explicit Request(const std::string& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    // Yields null when the text does not parse, so the test asserts on `csr` before using it. The
    // destructor copes with null as well.
    csr = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
    BIO_free(bio);
  }
  ~Request() { X509_REQ_free(csr); }
};

// A certificate for the request's key, valid until `notAfter`, signed by the key itself.
std::string selfSigned(const std::string& requestPEM, const RSAPrivateKey& key, time_t notAfter) {
  Request request(requestPEM);
  auto der = key.pkcs1DER().value();
  // d2i_PrivateKey advances the pointer it is given, so it gets a separate cursor into `der`.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  EVP_PKEY* signer = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &cursor, long(der.size()));
  X509* certificate = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(certificate), 7);
  // Validity starts one day (86,400 seconds) before the chosen end.
  ASN1_TIME_set(X509_getm_notBefore(certificate), notAfter - 86400);
  ASN1_TIME_set(X509_getm_notAfter(certificate), notAfter);
  X509_set_subject_name(certificate, X509_REQ_get_subject_name(request.csr));
  // Issuer and subject are the same name, as a self-signed certificate requires.
  X509_set_issuer_name(certificate, X509_REQ_get_subject_name(request.csr));
  X509_set_pubkey(certificate, X509_REQ_get0_pubkey(request.csr));
  // Signing comes after the other fields are set, because the signature covers them.
  X509_sign(certificate, signer, EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, certificate);
  char* data = nullptr;
  long length = BIO_get_mem_data(bio, &data);
  std::string pem(data, std::size_t(length));
  BIO_free(bio);
  X509_free(certificate);
  EVP_PKEY_free(signer);
  return pem;
}

TEST(CertificateRequest, IsAVersionOneSHA256RequestForOneUTF8CommonName) {
  auto key = RSAPrivateKey::generate(2048).value();
  // Longer than the 64 characters OpenSSL's name table allows a common name.
  const std::string name = "halcyte-install-" + std::string(60, 'x') + "-\u00e9";
  auto pem = makeCertificateRequestPEM(key, name);
  ASSERT_TRUE(pem);
  EXPECT_EQ(pem->rfind("-----BEGIN CERTIFICATE REQUEST-----\n", 0), 0u);

  Request request(*pem);
  ASSERT_TRUE(request.csr);
  EXPECT_EQ(X509_REQ_get_version(request.csr), 0);
  EXPECT_EQ(X509_REQ_get_attr_count(request.csr), 0);
  EXPECT_EQ(X509_REQ_get_signature_nid(request.csr), NID_sha256WithRSAEncryption);
  // Verifying with the key inside the request shows that the embedded public half matches the
  // private key that signed it.
  EXPECT_EQ(X509_REQ_verify(request.csr, X509_REQ_get0_pubkey(request.csr)), 1);
  X509_NAME* subject = X509_REQ_get_subject_name(request.csr);
  ASSERT_EQ(X509_NAME_entry_count(subject), 1);
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, 0));
  EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)), ASN1_STRING_length(value)), name);
  // The empty attribute set is still written: [0] with no content.
  unsigned char* der = nullptr;
  // With a null output pointer, OpenSSL allocates the buffer, which is why OPENSSL_free releases
  // it below.
  int length = i2d_X509_REQ(request.csr, &der);
  EXPECT_NE(std::string(reinterpret_cast<char*>(der), std::size_t(length)).find(std::string("\xa0\x00", 2)),
            std::string::npos);
  OPENSSL_free(der);

  // The byte 0xff cannot occur in UTF-8, so the name is refused before an entry is built.
  EXPECT_FALSE(makeCertificateRequestPEM(key, "bad \xff name"));
}

TEST(X509Certificate, ReadsTheFirstCertificateAndComparesItsEndAndKey) {
  auto key = RSAPrivateKey::generate(2048).value();
  const time_t end = 1'900'000'000;
  auto pem = selfSigned(makeCertificateRequestPEM(key, "leaf").value(), key, end);
  auto certificate = X509Certificate::fromPEM(pem);
  ASSERT_TRUE(certificate);
  EXPECT_EQ(certificate->notAfter(), double(end));
  // Half a second before the end still counts as valid, while the exact end does not; together the
  // two lines pin down the boundary.
  EXPECT_TRUE(certificate->expiresAfter(end - 0.5));
  EXPECT_FALSE(certificate->expiresAfter(end));  // strictly later only
  EXPECT_TRUE(certificate->hasPublicKeyOf(key));
  // A second key of the same size shows that the key itself is compared, not just its type or
  // length.
  EXPECT_FALSE(certificate->hasPublicKeyOf(RSAPrivateKey::generate(2048).value()));

  // The last sample has proper PEM framing, so it gets past a look at the markers and has to fail
  // on its contents.
  for (std::string bad : {"", "not pem", "-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"})
    EXPECT_FALSE(X509Certificate::fromPEM(bad)) << bad;
}

}  // namespace
}  // namespace halcyte
