/*
 * Builds a certificate request in memory, signs it and returns it as PEM text. The steps depend on
 * their order: subject and public key go in first, because the signature covers them, and encoding
 * comes last. Smart pointers own the OpenSSL objects, so any failing step can simply return
 * nullopt.
 */
#include "Platform/crypto/certificate_request.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

#include "Platform/core/encoding.h"
#include "Platform/crypto/openssl_key.h"

namespace halcyte {

std::optional<std::string> makeCertificateRequestPEM(const RSAPrivateKey& key, std::string_view commonName) {
  auto pkey = openssl::evpKeyOf(key);
  if (!pkey) return std::nullopt;
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> request(X509_REQ_new(), X509_REQ_free);
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> subject(X509_NAME_new(), X509_NAME_free);
  if (!request || !subject) return std::nullopt;
  if (X509_REQ_set_version(request.get(), 0) != 1) return std::nullopt;
  // Written as a UTF8String whatever the characters (OpenSSL would pick
  // PrintableString for plain ASCII), and without the 64-character bound of
  // its name table: the name is the control plane's install id.
  if (!isValidUTF8(commonName)) return std::nullopt;
  std::unique_ptr<X509_NAME_ENTRY, decltype(&X509_NAME_ENTRY_free)> entry(
      X509_NAME_ENTRY_create_by_NID(nullptr, NID_commonName, V_ASN1_UTF8STRING,
                                    reinterpret_cast<const unsigned char*>(commonName.data()), int(commonName.size())),
      X509_NAME_ENTRY_free);
  // Position -1 with set 0 appends the entry as a name component of its own. The name keeps a
  // copy, so `entry` is still freed here.
  if (!entry || X509_NAME_add_entry(subject.get(), entry.get(), -1, 0) != 1) return std::nullopt;
  if (X509_REQ_set_subject_name(request.get(), subject.get()) != 1) return std::nullopt;
  if (X509_REQ_set_pubkey(request.get(), pkey.get()) != 1) return std::nullopt;
  // Returns the signature's size rather than 1, hence the test for a positive value.
  if (X509_REQ_sign(request.get(), pkey.get(), EVP_sha256()) <= 0) return std::nullopt;

  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  if (!bio || PEM_write_bio_X509_REQ(bio.get(), request.get()) != 1) return std::nullopt;
  char* data = nullptr;
  long length = BIO_get_mem_data(bio.get(), &data);
  if (length <= 0 || !data) return std::nullopt;
  // `data` points into the BIO's own buffer, so the bytes are copied before the BIO is freed.
  return std::string(data, std::size_t(length));
}

}  // namespace halcyte
