/*
 * Builds the shown form of a bundle failure by switching on its kind; the three kinds that carry a
 * detail quote it, without escaping.
 */
#include "SandboxEngine/managed/managed_bundle_error.h"

namespace halcyte {

std::string ManagedBundleError::description() const {
  switch (kind) {
    case Kind::assetMissing:
      return "assetMissing(\"" + detail + "\")";
    case Kind::assetHashMismatch:
      return "assetHashMismatch(\"" + detail + "\")";
    case Kind::sealedBoxTooShort:
      return "sealedBoxTooShort";
    case Kind::invalidSignatureEncoding:
      return "invalidSignatureEncoding";
    case Kind::invalidPublicKey:
      return "invalidPublicKey";
    case Kind::signatureInvalid:
      return "signatureInvalid";
    case Kind::cryptoFailure:
      return "cryptoFailure(\"" + detail + "\")";
  }
  // Reached only if kind holds a value outside the enumeration.
  return "cryptoFailure";
}

}  // namespace halcyte
