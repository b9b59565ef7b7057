#pragma once

// The per-profile secret store: VPN configurations and credentials, the proxy
// passwords and the profile's other secret settings, one keychain item per
// profile and key under the service "io.halcyte.app.vpn", whose account is
// "<profile UUID>-<key>". The value is the secret's UTF-8 text; the empty
// text stands for no secret. Thread-safe as the Keychain beneath it is.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/uuid.h"
#include "Platform/keychain/keychain.h"

namespace halcyte {

class VPNKeychain {
 public:
  static constexpr const char* service = "io.halcyte.app.vpn";

  static constexpr const char* wgConfig = "wg-config";
  static constexpr const char* openVPNConfig = "openvpn-config";
  static constexpr const char* openVPNPassword = "openvpn-password";
  static constexpr const char* ikev2Password = "ikev2-password";
  static constexpr const char* ikev2PSK = "ikev2-psk";
  static constexpr const char* ikev2Cert = "ikev2-cert";  // Base64 text of the client certificate file
  static constexpr const char* ikev2CertPass = "ikev2-cert-pass";
  static constexpr const char* proxyPassword = "proxy-password";
  // The profile's other secret settings.
  static constexpr const char* ikev2ProxyPassword = "ikev2-proxy-password";
  static constexpr const char* virusTotalAPIKey = "virustotal-api-key";
  static constexpr const char* chromeEnrollmentToken = "chrome-enrollment-token";

  // Every key a profile can hold, in the order deleteAll removes them.
  static constexpr std::array<const char*, 11> allKeys{
      wgConfig, proxyPassword, ikev2Password, ikev2PSK,          ikev2Cert,        ikev2CertPass,
      openVPNConfig, openVPNPassword, ikev2ProxyPassword, virusTotalAPIKey, chromeEnrollmentToken,
  };

  explicit VPNKeychain(Keychain& keychain) : keychain_(keychain) {}

  // "<upper-case UUID>-<key>".
  static std::string account(const UUID& profileID, std::string_view key);

  // Replaces the item's secret in one step (a failed write keeps the previous
  // secret); the empty secret removes the item. Failures are returned.
  Result<void, KeychainFailure> store(const UUID& profileID, std::string_view key, const std::string& secret);

  // The secret text; none when there is no item, its bytes are not UTF-8, or
  // the keychain cannot be read.
  std::optional<std::string> retrieve(const UUID& profileID, std::string_view key);

  // The item's secret text as the store answers it: none when there is no
  // item or its bytes are not UTF-8; a failure of the store is returned.
  Result<std::optional<std::string>, KeychainFailure> lookup(const UUID& profileID, std::string_view key);

  Result<void, KeychainFailure> remove(const UUID& profileID, std::string_view key);

  // Removes every key of the profile (missing ones are fine). Goes on past a
  // failure and returns the first one.
  Result<void, KeychainFailure> deleteAll(const UUID& profileID);

 private:
  Keychain& keychain_;
};

}  // namespace halcyte
