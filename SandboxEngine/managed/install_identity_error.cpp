#include "SandboxEngine/managed/install_identity_error.h"

namespace halcyte {

std::string InstallIdentityError::description() const {
  switch (kind) {
    case Kind::keychainFailure:
      return "The keychain could not " + operation + (detail.empty() ? "." : " (" + detail + ").");
    case Kind::notFound:
      return "A required keychain item is missing.";
    case Kind::invalidKey:
      return "A key stored in the keychain is not valid.";
    case Kind::fileSystem:
      return "The enrollment record could not be saved (" + detail + ").";
    case Kind::conflictingRecord:
      return "Another enrollment already uses the record of this install (" + detail + ").";
    case Kind::signingKeyChanged:
      return "The organization's signing key differs from the one this enrollment trusts.";
  }
  return "Enrollment error.";
}

}  // namespace halcyte
