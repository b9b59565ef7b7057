#include "Platform/crypto/x509_certificate.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cmath>
#include <ctime>

#include "Platform/crypto/openssl_key.h"

namespace halcyte {

namespace openssl {

EVPKey evpKeyOf(const RSAPrivateKey& key) {
  EVPKey none(nullptr, EVP_PKEY_free);
  auto der = key.pkcs1DER();
  if (!der) return none;
  const auto* data = reinterpret_cast<const unsigned char*>(der->data());
  EVP_PKEY* pkey = d2i_PrivateKey(EVP_PKEY_RSA, nullptr, &data, long(der->size()));
  OPENSSL_cleanse(der->data(), der->size());
  return EVPKey(pkey, EVP_PKEY_free);
}

}  // namespace openssl

X509Certificate::X509Certificate(void* certificate)
    : certificate_(certificate, [](void* c) { X509_free(static_cast<X509*>(c)); }) {}

std::optional<X509Certificate> X509Certificate::fromPEM(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), int(text.size())), BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long length = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &der, &length) != 1) return std::nullopt;
  const unsigned char* cursor = der;
  X509* certificate = d2i_X509(nullptr, &cursor, length);
  const bool whole = certificate && cursor == der + length;
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!whole) {
    X509_free(certificate);
    return std::nullopt;
  }
  return X509Certificate(certificate);
}

double X509Certificate::notAfter() const {
  const ASN1_TIME* end = X509_get0_notAfter(static_cast<X509*>(certificate_.get()));
  std::tm parts{};
  if (!end || ASN1_TIME_to_tm(end, &parts) != 1) return 0;
  return double(timegm(&parts));
}

bool X509Certificate::expiresAfter(double secondsSince1970) const {
  const ASN1_TIME* end = X509_get0_notAfter(static_cast<X509*>(certificate_.get()));
  if (!end) return false;
  // notAfter is whole seconds, so it lies beyond the moment exactly when it
  // lies beyond the moment's whole second. X509_cmp_time answers 1 for later,
  // -1 for earlier or equal, 0 for an unreadable time.
  time_t moment = time_t(std::floor(secondsSince1970));
  return X509_cmp_time(end, &moment) > 0;
}

bool X509Certificate::hasPublicKeyOf(const RSAPrivateKey& key) const {
  auto pkey = openssl::evpKeyOf(key);
  if (!pkey) return false;
  return X509_check_private_key(static_cast<X509*>(certificate_.get()), pkey.get()) == 1;
}

}  // namespace halcyte
