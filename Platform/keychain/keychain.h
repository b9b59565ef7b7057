#pragma once

// Generic-password secrets keyed by service and account (the system's keychain
// items). The Secret Service implementation stores them in the user's login
// keyring; tests use testing/MemoryKeychain. Secrets are bytes (std::string).
// Implementations are thread-safe; a call may block for as long as the store
// takes to answer (D-Bus, an unlock prompt), so the main sequence hands its
// calls to KeychainWorker.

#include <optional>
#include <string>
#include <vector>

#include "Platform/core/result.h"

namespace halcyte {

enum class KeychainError {
  unavailable,  // no Secret Service (no D-Bus session, no keyring daemon)
  locked,       // the keyring is locked and could not be unlocked
  failed,       // any other failure of the store
  timedOut,     // the store did not answer within the caller's time limit
};

struct KeychainFailure {
  KeychainError error;
  std::string detail;  // for the log

  // User-facing text.
  std::string description() const;
};

class Keychain {
 public:
  virtual ~Keychain() = default;

  // The secret, or no value when no item exists.
  virtual Result<std::optional<std::string>, KeychainFailure> read(const std::string& service,
                                                                   const std::string& account) = 0;

  // Adds the item or replaces its secret in one step: a failed write leaves
  // the previous secret in place.
  virtual Result<void, KeychainFailure> write(const std::string& service, const std::string& account,
                                              const std::string& secret) = 0;

  // As write(), naming the item `label` where the store shows items by name
  // (the keyring's item label); stores without labels ignore it.
  virtual Result<void, KeychainFailure> writeWithLabel(const std::string& service, const std::string& account,
                                                       const std::string& secret, const std::string& label) {
    (void)label;
    return write(service, account, secret);
  }

  // Removes the item; removing a missing item succeeds.
  virtual Result<void, KeychainFailure> remove(const std::string& service, const std::string& account) = 0;

  // The accounts that hold an item under `service`.
  virtual Result<std::vector<std::string>, KeychainFailure> accounts(const std::string& service) = 0;

  // The services that hold at least one item and begin with `prefix`
  // (compared byte for byte), each once, for callers that look for an item
  // under a spelling they do not know. A store that cannot list its items
  // answers none.
  virtual Result<std::vector<std::string>, KeychainFailure> services(const std::string& prefix) {
    (void)prefix;
    return std::vector<std::string>{};
  }
};

}  // namespace halcyte
