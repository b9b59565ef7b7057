#include "halcyte/profile-settings/virus_total_key_check.h"

namespace halcyte {

ProfileSettingsModel::KeyValidator virusTotalKeyValidator(MainExecutor& main, HTTPClient& http, std::string baseURL) {
  return [&main, &http, baseURL](const std::string& key, ProfileSettingsModel::KeyCheckDone done) {
    VirusTotalClient::validateAPIKey(
        key, main,
        [done](Result<void, VirusTotalError> outcome) {
          if (outcome) return done({});
          done(fail(outcome.error().description()));
        },
        http, baseURL);
  };
}

std::string virusTotalSignUpAddress() {
  // One address for the client and the editor: the last word of the client's text.
  const std::string text = VirusTotalError::of(VirusTotalError::Kind::invalidAPIKey).description();
  auto start = text.find("https://");
  return start == std::string::npos ? std::string() : text.substr(start);
}

}  // namespace halcyte
