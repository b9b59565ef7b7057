#pragma once

// The editor's key check over the VirusTotal client: GET users/me on the
// client's worker, the answer on the main sequence as success or the
// error's user-facing description.

#include <string>

#include "BrowserBridges/files/virus_total_client.h"
#include "halcyte/profile-settings/profile_settings_model.h"

namespace halcyte {

// `main` and `http` must outlive every check.
ProfileSettingsModel::KeyValidator virusTotalKeyValidator(MainExecutor& main, HTTPClient& http = HTTPClient::shared(),
                                                          std::string baseURL = VirusTotalClient::kDefaultBaseURL);

// The sign-up address the client's invalid-key text names (D4's last line).
std::string virusTotalSignUpAddress();

}  // namespace halcyte
