#include "Platform/http/client_identity.h"

#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <climits>

namespace halcyte {

Result<std::shared_ptr<const ClientIdentity>, ClientIdentityImportError> ClientIdentity::fromPKCS12(
    std::string_view der, std::string_view password) {
  using Kind = ClientIdentityImportError::Kind;
  if (der.size() > static_cast<std::size_t>(LONG_MAX) || password.size() > static_cast<std::size_t>(INT_MAX))
    return fail(ClientIdentityImportError{Kind::importFailed, -1, "blob too large"});
  // The password is passed as a C string: an embedded NUL would silently cut it.
  if (password.find('\0') != std::string_view::npos)
    return fail(ClientIdentityImportError{Kind::importFailed, -1, "password holds NUL"});
  const std::string passwordText(password);

  auto importFailure = [](const char* what) {
    const unsigned long code = ERR_peek_last_error();
    char text[256] = {};
    if (code != 0) ERR_error_string_n(code, text, sizeof text);
    ERR_clear_error();
    const int reason = ERR_GET_REASON(code);
    return ClientIdentityImportError{Kind::importFailed, reason != 0 ? std::int32_t(reason) : -1,
                                     std::string(what) + (text[0] ? std::string(": ") + text : std::string())};
  };

  ERR_clear_error();
  // SAFETY: d2i reads at most der.size() bytes from the view.
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &cursor, static_cast<long>(der.size()));
  if (!p12) return fail(importFailure("d2i_PKCS12"));

  EVP_PKEY* key = nullptr;
  X509* certificate = nullptr;
  STACK_OF(X509)* chain = nullptr;
  const int parsed = PKCS12_parse(p12, passwordText.c_str(), &key, &certificate, &chain);
  PKCS12_free(p12);
  sk_X509_pop_free(chain, X509_free);
  if (parsed != 1) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    return fail(importFailure("PKCS12_parse"));
  }
  // PKCS12_parse pairs the key with the certificate whose local key id matches;
  // either may be absent in a well-formed blob.
  if (!key || !certificate || X509_check_private_key(certificate, key) != 1) {
    EVP_PKEY_free(key);
    X509_free(certificate);
    ERR_clear_error();
    return fail(ClientIdentityImportError{Kind::noIdentity, 0, "no certificate with its key"});
  }
  return std::shared_ptr<const ClientIdentity>(new ClientIdentity(certificate, key));
}

ClientIdentity::~ClientIdentity() {
  X509_free(static_cast<X509*>(certificate_));
  EVP_PKEY_free(static_cast<EVP_PKEY*>(privateKey_));
}

std::string ClientIdentity::commonName() const {
  X509_NAME* subject = X509_get_subject_name(static_cast<X509*>(certificate_));
  const int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
  if (index < 0) return {};
  ASN1_STRING* value = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, value);
  if (length < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  OPENSSL_free(utf8);
  return text;
}

}  // namespace halcyte
