#pragma once

// Root certificate files of the Enterprise page: the conversion of a PEM or
// DER file into the PEM text a profile stores, the decoding of stored PEM
// text, and the one-line summary shown in a certificate row. OpenSSL parses;
// every parse must consume all of its bytes.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "SandboxEngine/vmconfig/custom_root_ca.h"

namespace halcyte {

class CertError {
 public:
  enum class Code { invalidCertificate };

  explicit CertError(Code code = Code::invalidCertificate) : code_(code) {}
  Code code() const { return code_; }
  // "Not a valid X.509 certificate"
  std::string description() const;
  bool operator==(const CertError&) const = default;

 private:
  Code code_;
};

// A failure of one file: the read error's or CertError's user-facing text.
struct CertificateFileError {
  std::string description;
};

// The lines of `pem` except empty ones and those beginning with "-----",
// joined and decoded as strict Base64; empty bytes when that fails.
std::string pemToDER(std::string_view pem);

// The file as PEM text: a text with "-----BEGIN CERTIFICATE-----" must hold
// CERTIFICATE blocks and no other block, each one certificate, and becomes
// those certificates re-encoded (text between the blocks, such as the
// openssl tools' "subject=" lines, is ignored); anything else
// is taken as one DER certificate. A certificate counts only when its public
// key decodes and, when it is self-signed, its signature verifies. Files over
// the import cap are refused like unreadable ones.
Result<std::string, CertificateFileError> loadCertificateAsPEM(const std::filesystem::path& file);

// The row's summary: the first certificate's subject common name, else the
// value of its first subject entry, else "Certificate"; "Invalid
// certificate" when the text is not made of certificates alone (PEM blocks
// are read as the importer reads them).
std::string caSummary(std::string_view pem);

// One CERTIFICATE block of `der`: Base64 in lines of 76 characters.
std::string certificatePEMBlock(std::string_view der);

// The importer's run over the chosen files, in order: each certificate is
// appended to `rootCAs` named after its file without the last extension.
// Returns the message of the last failed file ("<file name>: <reason>").
std::optional<std::string> importRootCertificates(const std::vector<std::filesystem::path>& files,
                                                  std::vector<CustomRootCA>& rootCAs);

}  // namespace halcyte
