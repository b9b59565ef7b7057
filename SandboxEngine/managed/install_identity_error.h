#pragma once

// The failures of the install records and of the keychain items of managed
// profiles (install tokens, the machine key, the mTLS leaf keys).

#include <string>

namespace halcyte {

struct InstallIdentityError {
  enum class Kind {
    keychainFailure,    // a keychain write failed; `operation` is "store <account>"
    notFound,           // an item that must exist is missing
    invalidKey,         // a stored key's bytes are no valid key
    fileSystem,         // a record could not be written; `detail` says why
    conflictingRecord,  // the record file of this id holds another install (ids that sanitise alike)
    signingKeyChanged,  // the install's pinned signing key differs from the one offered
  };

  Kind kind;
  std::string operation;  // what was attempted, e.g. "store install-token-acme"
  std::string detail;     // the cause, for the log (never a secret)

  // User-facing text.
  std::string description() const;
};

}  // namespace halcyte
