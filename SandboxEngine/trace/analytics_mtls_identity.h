#pragma once

// The TLS client identity with which a managed profile's trace uploads
// authenticate: the profile's mTLS leaf certificate (PEM in the managed
// store's <uuid>/mtls/cert.pem) with its RSA key (PKCS #1 DER in the
// keychain), packed into a PKCS #12 under a one-time password and opened
// again in memory, so that the key never reaches a file or another key store.
//
// One instance serves the whole process (the application owns it and hands it
// to every uploader); it caches one identity per profile until purge, which
// the owner calls when the sync issues a new leaf, unenrols or resets. Every
// operation is thread-safe: one mutex guards the cache and every build, so two
// handshakes of one profile at once build only once. A failure is never
// cached: the next request builds again from the current files.

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "Platform/http/client_identity.h"
#include "Platform/keychain/keychain.h"
#include "SandboxEngine/managed/managed_profile_store.h"

namespace halcyte {

class AnalyticsMTLSIdentity {
 public:
  struct Error {
    enum class Kind {
      pkcs12ImportFailed,        // the in-memory PKCS #12 would not open; `status` says why
      missingMaterial,           // no key in the keychain, or its bytes are no RSA private key
      invalidCertificate,        // cert.pem unreadable, not UTF-8, or without a decodable CERTIFICATE block
      identityExtractionFailed,  // the PKCS #12 opened but held no certificate with its key
    };
    Kind kind;
    std::int32_t status = 0;  // for pkcs12ImportFailed: OpenSSL's reason code, never 0
    std::string detail;       // the cause, for the log (never key material)

    // The case name, with the status in parentheses for pkcs12ImportFailed:
    // how the error reads in a log line.
    std::string name() const;
    // User-facing text.
    std::string description() const;
  };

  using Identity = std::shared_ptr<const ClientIdentity>;

  // PBKDF2 and MAC iterations of the in-memory PKCS #12.
  static constexpr std::uint32_t pkcs12Iterations = 2048;
  // Random bytes of the one-time password (32 Base64 characters).
  static constexpr std::size_t passwordBytes = 24;
  // cert.pem holds a leaf and its chain; anything far larger is not one.
  static constexpr std::uintmax_t maxCertificateFileBytes = 1u << 20;

  // `store` gives the certificate's path and `keychain` the key; both must
  // outlive this object.
  AnalyticsMTLSIdentity(const ManagedProfileStore& store, Keychain& keychain);
  AnalyticsMTLSIdentity(const AnalyticsMTLSIdentity&) = delete;
  AnalyticsMTLSIdentity& operator=(const AnalyticsMTLSIdentity&) = delete;

  // The cached identity, or a new one built (and cached) under the lock.
  Result<Identity, Error> identity(const UUID& profileId);
  // Forgets the profile's identity; the next request builds again. A profile
  // without an entry is left as it is.
  void purge(const UUID& profileId);

  // The build itself, without the cache or the lock.
  Result<Identity, Error> buildIdentity(const UUID& profileId) const;

  // The DER of the first `type` block of PEM `text` ("-----BEGIN <type>-----"
  // to the next matching END line, found anywhere in the text, whitespace
  // removed, standard Base64). Absent without a block or with bad Base64.
  static std::optional<std::string> derFromPEM(std::string_view text, std::string_view type);

 private:
  const ManagedProfileStore& store_;
  Keychain& keychain_;
  std::mutex cacheLock_;
  std::map<UUID, Identity> cache_;
};

}  // namespace halcyte
