#pragma once

// The checks of a managed-profile bundle: the canonical text over which the
// organisation signs a manifest, the Ed25519 check of that signature, and the
// opening of the payload sealed to this machine's X25519 key. Pure functions,
// safe on any thread; the inputs come from the control plane and are treated
// as hostile.
//
// Canonical text (byte for byte what the control plane signs): no whitespace;
// object keys in ascending code-point order of their NFC forms; strings with
// only '"', '\\' and U+0000..U+001F escaped (\b \t \n \f \r, else \u00xx);
// numbers that are integral with magnitude below 10^16 as plain integers
// ("-0" as "0"); every other number as the shortest digits that read back as
// the same double, laid out as ECMAScript's Number::toString does (plain
// digits up to 21 integer digits, "0.000001" down to 10^-6, else "1.5e+21" /
// "1e-7").
//
// Sealed box: ephemeral X25519 key (32) ‖ AES-GCM nonce (12) ‖ ciphertext ‖
// tag (16). Key = HKDF-SHA256(shared secret, salt = ephemeral ‖ recipient
// public key, info = sealedBoxContextLabel, 32 bytes).

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "Platform/core/result.h"
#include "Platform/crypto/ed25519.h"
#include "Platform/crypto/x25519.h"
#include "SandboxEngine/managed/any_codable.h"
#include "SandboxEngine/managed/managed_bundle_error.h"

namespace halcyte {

// How deep a signed manifest, or the profile record kept beside it, may nest
// arrays and objects: its settings nest at most AnyCodable::maxDepth inside a
// few levels of its own. Deeper is refused before parsing.
inline constexpr int kMaxManifestNesting = AnyCodable::maxDepth + 8;

class ManagedBundleCrypto {
 public:
  // The HKDF info of every sealed box: names the product and the box format
  // version. The control plane uses the same 21 bytes.
  static constexpr std::string_view sealedBoxContextLabel = "halcyte-sealed-box-v1";
  static_assert(sealedBoxContextLabel.size() == 21);

  static constexpr std::size_t ephemeralKeySize = 32;
  static constexpr std::size_t nonceSize = 12;
  static constexpr std::size_t tagSize = 16;
  static constexpr std::size_t minimumSealedBoxSize = ephemeralKeySize + nonceSize + tagSize;  // empty plaintext
  static constexpr std::size_t signingKeyInfoSize = 44;  // SubjectPublicKeyInfo of an Ed25519 key

  // Fails (cryptoFailure) only for values no JSON text yields (binary values,
  // non-finite numbers, nesting deeper than AnyCodable::maxDepth).
  static Result<std::string, ManagedBundleError> canonicalize(const nlohmann::json& value);

  // True when `signatureB64` is a valid Ed25519 signature, by the key in
  // `publicKeyPem`, over the manifest's canonical text; false for a wrong
  // signature (also one that is not 64 bytes). Errors: invalidSignatureEncoding,
  // invalidPublicKey, cryptoFailure (a key OpenSSL refuses, or an
  // uncanonicalisable tree).
  static Result<bool, ManagedBundleError> verify(const nlohmann::json& manifest, std::string_view signatureB64,
                                                 std::string_view publicKeyPem);
  // The same check against an already known key (a pinned one).
  static Result<bool, ManagedBundleError> verify(const nlohmann::json& manifest, std::string_view signatureB64,
                                                 const Ed25519PublicKey& key);

  // The key of a PEM text whose body, lines joined, is strict Base64 of a
  // 44-byte structure; the key is its last 32 bytes. Lines end at LF, CR,
  // CR LF, VT, FF, U+0085, U+2028 or U+2029; armour lines begin "-----".
  static Result<Ed25519PublicKey, ManagedBundleError> ed25519PublicKey(std::string_view pem);

  // The plaintext of a sealed box. Errors: sealedBoxTooShort, cryptoFailure
  // (a refused ephemeral key, failed agreement, failed authentication); a box
  // that fails yields nothing.
  static Result<std::string, ManagedBundleError> open(std::string_view sealedBox, const X25519PrivateKey& recipient);
};

}  // namespace halcyte
