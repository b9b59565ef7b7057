#pragma once

// The passwords this system saves for sites, in the user's keyring: one item
// per site and login, the site (in lower case) under a fixed service prefix, the login name
// as account, labelled "Halcyte Saved Password". Saving replaces an existing
// item's password in one step, so a failed save keeps the previous one.
// Keyring failures are empty results or false, with a log line that names
// no password; nothing is ever written to a plain file.

#include <string>
#include <utility>
#include <vector>

#include "Platform/keychain/keychain.h"

namespace halcyte {

class SavedPasswordStore {
 public:
  static constexpr const char* kServicePrefix = "io.halcyte.saved-password.";
  static constexpr const char* kLabel = "Halcyte Saved Password";

  explicit SavedPasswordStore(Keychain& keychain) : keychain_(keychain) {}

  // (login, password) pairs saved for `domain` in any letter case (also
  // items kept under an older, mixed-case spelling of the site), in the
  // keyring's order; items whose password is not UTF-8 are skipped. Empty
  // on any failure.
  std::vector<std::pair<std::string, std::string>> search(const std::string& domain);

  // Adds or updates the item; false when the password is not UTF-8 or the
  // keyring refuses.
  bool save(const std::string& domain, const std::string& username, const std::string& password);

  // The item's service: the prefix and the site in lower case (host names
  // are case-insensitive, so one site has one key however it is spelled).
  static std::string service(const std::string& domain);

 private:
  // Appends the readable items under `service`; false when the keyring fails.
  bool collect(const std::string& service, const std::string& domain,
               std::vector<std::pair<std::string, std::string>>& found);

  Keychain& keychain_;
};

}  // namespace halcyte
