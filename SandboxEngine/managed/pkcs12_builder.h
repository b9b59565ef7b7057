#pragma once

// Packs a certificate and its private key into one password-protected
// PKCS #12 (RFC 7292) blob that OpenSSL's and libcurl's PKCS #12 import
// accept: the certificate bag and a PBES2-shrouded key bag (PBKDF2-HMAC-SHA256,
// AES-256-CBC), both unencrypted ContentInfos tied by one 20-byte local key
// id, and an HMAC-SHA1 MAC keyed by the PKCS #12 key derivation. The DER is
// written here; OpenSSL supplies the primitives and the random values. A
// failing primitive is an error, never a half-built blob.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/result.h"

namespace halcyte {

struct PKCS12Error {
  std::string step;  // what failed, e.g. "PBKDF2"

  std::string description() const { return "The client identity could not be packed (" + step + ")."; }
};

class PKCS12Builder {
 public:
  // Content octets of the DER encodings of the object identifiers written.
  struct OID {
    static const std::string& pkcs7Data();
    static const std::string& pkcs8ShroudedKeyBag();
    static const std::string& certBag();
    static const std::string& x509Certificate();
    static const std::string& sha1();
    static const std::string& pkcs9LocalKeyID();
    static const std::string& pbes2();
    static const std::string& pbkdf2();
    static const std::string& aes256CBC();
    static const std::string& hmacWithSHA256();
  };

  // `certDER` is one X.509 certificate, `privateKeyDER` a PKCS #8
  // PrivateKeyInfo; `iterations` (at least 1) serves both key derivations.
  // Fails for a password outside the Basic Multilingual Plane or not UTF-8, an
  // element of 16 MiB or more, or a primitive that fails.
  static Result<std::string, PKCS12Error> build(std::string_view certDER, std::string_view privateKeyDER,
                                                std::string_view password, std::uint32_t iterations);

  // The DER writer. Lengths use the short form below 128 and 0x81..0x83 up to
  // 16,777,215; anything longer is refused (absent).
  static std::optional<std::string> derLength(std::size_t length);
  // Non-negative INTEGER content: big-endian, no leading zero octets, one 00
  // in front of a set high bit; zero is 00.
  static std::string integerContent(std::uint64_t value);

  // The password as a BMPString: big-endian UTF-16 code units and two zero
  // bytes. Absent for text outside the BMP or malformed UTF-8.
  static std::optional<std::string> bmpPassword(std::string_view password);

  // RFC 7292 appendix B.2 with SHA-1 (u = 20, v = 64). Absent when SHA-1 fails.
  static std::optional<std::string> pkcs12KDF(std::string_view password, std::string_view salt,
                                               std::uint32_t iterations, std::uint8_t id, std::size_t keyLength);
};

}  // namespace halcyte
