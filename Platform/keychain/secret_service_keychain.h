#pragma once

// Keychain on the freedesktop Secret Service (libsecret). Each item carries
// the attributes "service" and "account" under the schema
// "io.halcyte.GenericPassword"; secrets are stored as binary values.

#include "Platform/keychain/keychain.h"

namespace halcyte {

class SecretServiceKeychain final : public Keychain {
 public:
  Result<std::optional<std::string>, KeychainFailure> read(const std::string& service,
                                                           const std::string& account) override;
  Result<void, KeychainFailure> write(const std::string& service, const std::string& account,
                                      const std::string& secret) override;
  Result<void, KeychainFailure> writeWithLabel(const std::string& service, const std::string& account,
                                               const std::string& secret, const std::string& label) override;
  Result<void, KeychainFailure> remove(const std::string& service, const std::string& account) override;
  Result<std::vector<std::string>, KeychainFailure> accounts(const std::string& service) override;
  Result<std::vector<std::string>, KeychainFailure> services(const std::string& prefix) override;

  // True when a Secret Service answers on the session bus.
  static bool available();
};

}  // namespace halcyte
