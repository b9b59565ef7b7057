#include "halcyte/profile-settings/root_certificates.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <QCoreApplication>
#include <memory>

#include "Platform/core/encoding.h"
#include "halcyte/profile-settings/file_chooser.h"

namespace halcyte {
namespace {

using X509Ptr = std::unique_ptr<X509, decltype(&X509_free)>;

constexpr std::string_view kBeginCertificate = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kEndCertificate = "-----END CERTIFICATE-----";

QString tr(const char* text) { return QCoreApplication::translate("RootCertificates", text); }

// One certificate at `*cursor`, moving the cursor past it.
X509Ptr parseOne(const unsigned char** cursor, const unsigned char* end) {
  return X509Ptr(d2i_X509(nullptr, cursor, long(end - *cursor)), X509_free);
}

// d2i_X509 reads the outer structure only: a damaged public key or, in a
// self-signed certificate, a damaged signed part still parses. Such a
// certificate is refused here.
X509Ptr sound(X509Ptr certificate) {
  if (!certificate) return certificate;
  EVP_PKEY* key = X509_get0_pubkey(certificate.get());
  bool selfSigned = X509_self_signed(certificate.get(), 0) == 1;
  if (!key || (selfSigned && X509_verify(certificate.get(), key) != 1)) {
    ERR_clear_error();
    return X509Ptr(nullptr, X509_free);
  }
  return certificate;
}

// Exactly one sound certificate filling `der`.
X509Ptr parseWhole(std::string_view der) {
  if (der.empty()) return X509Ptr(nullptr, X509_free);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = cursor + der.size();
  X509Ptr certificate = parseOne(&cursor, end);
  if (!certificate || cursor != end) return X509Ptr(nullptr, X509_free);
  return sound(std::move(certificate));
}

// The first of one or more sound certificates laid end to end that fill
// `der` (a bundle whose lines decode as one Base64 text).
X509Ptr parseFirstOfSequence(std::string_view der) {
  if (der.empty()) return X509Ptr(nullptr, X509_free);
  const auto* cursor = reinterpret_cast<const unsigned char*>(der.data());
  const auto* end = cursor + der.size();
  X509Ptr first = sound(parseOne(&cursor, end));
  if (!first) return first;
  while (cursor != end) {
    if (!sound(parseOne(&cursor, end))) return X509Ptr(nullptr, X509_free);
  }
  return first;
}

std::string reencoded(X509* certificate) {
  unsigned char* der = nullptr;
  int length = i2d_X509(certificate, &der);
  if (length <= 0) return {};
  std::string bytes(reinterpret_cast<const char*>(der), std::size_t(length));
  OPENSSL_free(der);
  return certificatePEMBlock(bytes);
}

bool isNewline(std::string_view text, std::size_t at, std::size_t* width) {
  auto byte = static_cast<unsigned char>(text[at]);
  if (byte == '\n' || byte == '\r' || byte == '\v' || byte == '\f') {
    *width = 1;
    return true;
  }
  // U+0085, U+2028 and U+2029 in UTF-8.
  if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x85) {
    *width = 2;
    return true;
  }
  if (byte == 0xE2 && at + 2 < text.size() && static_cast<unsigned char>(text[at + 1]) == 0x80 &&
      (static_cast<unsigned char>(text[at + 2]) == 0xA8 || static_cast<unsigned char>(text[at + 2]) == 0xA9)) {
    *width = 3;
    return true;
  }
  return false;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  std::size_t start = 0;
  for (std::size_t at = 0; at < text.size();) {
    std::size_t width = 0;
    if (isNewline(text, at, &width)) {
      out.push_back(text.substr(start, at - start));
      at += width;
      start = at;
    } else {
      ++at;
    }
  }
  out.push_back(text.substr(start));
  return out;
}

// The certificates of a text that announces PEM: its CERTIFICATE blocks,
// each exactly one certificate. Text between the blocks is ignored, as PEM
// readers do (the "subject=" and "Bag Attributes" lines the openssl tools
// write); none for another block such as a private key, a stray marker
// line, or a body that is no certificate.
std::optional<std::vector<X509Ptr>> certificateBlocks(std::string_view text) {
  std::vector<X509Ptr> out;
  bool inBlock = false;
  std::string body;
  for (std::string_view line : lines(text)) {
    if (!inBlock) {
      if (!line.starts_with("-----")) continue;
      if (line != kBeginCertificate) return std::nullopt;
      inBlock = true;
      body.clear();
    } else if (line == kEndCertificate) {
      inBlock = false;
      auto der = base64Decode(body);
      if (!der) return std::nullopt;
      X509Ptr certificate = parseWhole(*der);
      if (!certificate) return std::nullopt;
      out.push_back(std::move(certificate));
    } else if (line.starts_with("-----")) {
      return std::nullopt;
    } else if (!line.empty()) {
      body.append(line);  // kept exactly: a space makes the body fail
    }
  }
  if (inBlock || out.empty()) return std::nullopt;
  return out;
}

std::string utf8(const ASN1_STRING* value) {
  unsigned char* text = nullptr;
  int length = ASN1_STRING_to_UTF8(&text, value);
  if (length < 0) return {};
  std::string out(reinterpret_cast<const char*>(text), std::size_t(length));
  OPENSSL_free(text);
  return out;
}

}  // namespace

std::string CertError::description() const { return tr("Not a valid X.509 certificate").toStdString(); }

std::string certificatePEMBlock(std::string_view der) {
  std::string base64 = base64Encode(der);
  std::string out(kBeginCertificate);
  out += '\n';
  for (std::size_t at = 0; at < base64.size(); at += 76) {
    out.append(base64, at, 76);
    out += '\n';
  }
  out += kEndCertificate;
  out += '\n';
  return out;
}

std::string pemToDER(std::string_view pem) {
  std::string joined;
  for (std::string_view line : lines(pem)) {
    if (line.empty() || line.starts_with("-----")) continue;
    joined.append(line);
  }
  return base64Decode(joined).value_or(std::string());
}

Result<std::string, CertificateFileError> loadCertificateAsPEM(const std::filesystem::path& file) {
  auto bytes = readChosenFile(file);
  if (!bytes) return fail(CertificateFileError{bytes.error().description});
  const std::string& data = bytes.value();
  const CertificateFileError invalid{CertError().description()};
  if (isValidUTF8(data) && data.find(kBeginCertificate) != std::string::npos) {
    // Never tried as DER.
    auto certificates = certificateBlocks(data);
    if (!certificates) return fail(invalid);
    std::string pem;
    for (const auto& certificate : *certificates) {
      std::string block = reencoded(certificate.get());
      if (block.empty()) return fail(invalid);
      pem += block;
    }
    return pem;
  }
  X509Ptr certificate = parseWhole(data);
  if (!certificate) return fail(invalid);
  std::string pem = reencoded(certificate.get());
  if (pem.empty()) return fail(invalid);
  return pem;
}

std::string caSummary(std::string_view pem) {
  // Each block of a bundle is decoded on its own: a padded block's Base64
  // does not join with the next.
  X509Ptr certificate(nullptr, X509_free);
  if (pem.find("-----BEGIN") != std::string_view::npos) {
    auto certificates = certificateBlocks(pem);
    if (certificates) certificate = std::move(certificates->front());
  } else {
    certificate = parseFirstOfSequence(pemToDER(pem));
  }
  if (!certificate) return tr("Invalid certificate").toStdString();
  const X509_NAME* subject = X509_get_subject_name(certificate.get());
  if (subject) {
    int index = X509_NAME_get_index_by_NID(subject, NID_commonName, -1);
    if (index < 0 && X509_NAME_entry_count(subject) > 0) index = 0;
    if (index >= 0) {
      std::string value = utf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index)));
      if (!value.empty()) return value;
    }
  }
  return tr("Certificate").toStdString();
}

std::optional<std::string> importRootCertificates(const std::vector<std::filesystem::path>& files,
                                                  std::vector<CustomRootCA>& rootCAs) {
  std::optional<std::string> lastError;
  for (const auto& file : files) {
    auto pem = loadCertificateAsPEM(file);
    std::string fileName = file.filename().string();
    if (!pem) {
      lastError = fileName + ": " + pem.error().description;
      continue;
    }
    rootCAs.emplace_back(file.stem().string(), std::move(pem.value()));
  }
  return lastError;
}

}  // namespace halcyte
