#pragma once

// The failures of checking, opening and storing a managed-profile bundle. The
// shown form is the case name, with the file name in quotes and parentheses
// for the two asset cases: assetMissing("logo.png").

#include <string>

namespace halcyte {

struct ManagedBundleError {
  enum class Kind {
    assetMissing,              // a listed asset file cannot be read
    assetHashMismatch,         // an asset's SHA-256 differs, or its name or path is refused
    sealedBoxTooShort,         // fewer than 60 bytes
    invalidSignatureEncoding,  // the signature is not strict Base64
    invalidPublicKey,          // the PEM body is not strict Base64 of a 44-byte key structure
    signatureInvalid,          // a stored manifest failed re-verification
    cryptoFailure,             // the crypto library refused a key or the box did not authenticate
  };

  Kind kind;
  std::string detail;  // the asset's file name, or what the crypto library refused

  static ManagedBundleError assetMissing(std::string filename) { return {Kind::assetMissing, std::move(filename)}; }
  static ManagedBundleError assetHashMismatch(std::string filename) {
    return {Kind::assetHashMismatch, std::move(filename)};
  }

  std::string description() const;
  bool operator==(const ManagedBundleError&) const = default;
};

}  // namespace halcyte
