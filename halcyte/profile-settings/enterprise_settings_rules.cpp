// The Enterprise page's rules: the enrollment alert, the proxy host and its
// check (proxy_host_check.h), and the root certificates.

#include "halcyte/profile-settings/profile_settings_model.h"
#include "halcyte/profile-settings/root_certificates.h"

namespace halcyte {

// The alert is raised only when the token goes from empty to non-empty under Chromium. Entering
// "a" raises it, going on to "ab" does not, and clearing the token and starting again does.
void ProfileSettingsModel::setChromeEnrollmentToken(const std::string& token) {
  if (draft_.settings.chromeEnrollmentToken == token) return;
  bool wasEmpty = draft_.settings.chromeEnrollmentToken.empty();
  draft_.settings.chromeEnrollmentToken = token;
  Fields changed{Field::draft};
  if (wasEmpty && !token.empty() && draft_.settings.browser == BrowserChoice::chromium) {
    showEnrollmentBrowserAlert_ = true;
    changed.push_back(Field::showEnrollmentBrowserAlert);
  }
  notify(changed);
}

// The check hears of the edit even when the text equals the draft, and only after the draft holds
// the new host.
void ProfileSettingsModel::setProxyHost(const std::string& host) {
  if (draft_.settings.proxyHost != host) {
    draft_.settings.proxyHost = host;
    notify({Field::draft});
  }
  proxyHostCheck_->hostEdited();
}

void ProfileSettingsModel::validateProxyHost() { proxyHostCheck_->validate(draft_.settings.proxyHost); }

// Copies both values before notifying, so observers never see a new flag with an old error.
void ProfileSettingsModel::proxyHostCheckChanged() {
  proxyHostChecking_ = proxyHostCheck_->checking();
  proxyHostError_ = proxyHostCheck_->error();
  notify({Field::proxyHostChecking, Field::proxyHostError});
}

void ProfileSettingsModel::requestCAPicker() {
  showCAPicker_ = true;
  notify({Field::showCAPicker});
}

void ProfileSettingsModel::finishCAPicker(const std::vector<std::filesystem::path>& files) {
  showCAPicker_ = false;
  caImportError_.reset();
  Fields changed{Field::showCAPicker, Field::caImportError};
  // Growth from 2 to 3 certificates reports the draft as changed even if the import also returned
  // an error.
  std::size_t before = draft_.settings.rootCAs.size();
  caImportError_ = importRootCertificates(files, draft_.settings.rootCAs);
  if (draft_.settings.rootCAs.size() != before) changed.push_back(Field::draft);
  notify(changed);
}

// An unknown ID erases nothing and notifies nobody.
void ProfileSettingsModel::removeRootCA(const UUID& id) {
  if (std::erase_if(draft_.settings.rootCAs, [&](const CustomRootCA& ca) { return ca.id == id; }))
    notify({Field::draft});
}

}  // namespace halcyte
