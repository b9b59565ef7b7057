// The General page's rules: the default-profile switch over the app-wide
// user default, the browser and persistence rules, the deletion of browsing
// data and the enrollment alert's answers.

#include "halcyte/profile-settings/profile_settings_model.h"

namespace halcyte {

// Built on the first call and kept, so the returned reference stays valid. The entry with the
// empty identifier must stay first, because the language menu translates index 0 and takes the
// others as they are.
const std::vector<ProfileSettingsModel::Language>& ProfileSettingsModel::languages() {
  static const std::vector<Language> list = {
      {"Same as System", ""},
      {"English", "en_US"},
      {"Fran\u00E7ais", "fr_FR"},
      {"Deutsch", "de_DE"},
      {"Espa\u00F1ol", "es_ES"},
      {"Portugu\u00EAs", "pt_BR"},
      {"\u65E5\u672C\u8A9E", "ja_JP"},
      {"\u4E2D\u6587\uFF08\u7E41\u9AD4\uFF09", "zh_TW"},
      {"\u4E2D\u6587\uFF08\u7B80\u4F53\uFF09", "zh_CN"},
  };
  return list;
}

std::string ProfileSettingsModel::languageValue() const { return draft_.settings.locale.value_or(""); }

// The empty identifier is stored as no locale, and languageValue turns that back into the empty
// text, so the menu finds "Same as System" again. "fr_FR" is stored unchanged.
void ProfileSettingsModel::setLanguage(const std::string& identifier) {
  editSettings([&](ProfileSettings& settings) {
    settings.locale = identifier.empty() ? std::nullopt : std::optional<std::string>(identifier);
  });
}

// A single stored ID decides this, so naming another profile ends this one's turn without touching
// its draft.
bool ProfileSettingsModel::isDefaultProfile() const { return launchProfileID() == draft_.id().string(); }

void ProfileSettingsModel::setDefaultProfile(bool on) {
  // The empty text, not a removal: the key stays and names no profile.
  env_.defaults.set(kLaunchProfileIDKey, on ? draft_.id().string() : std::string());
}

// The new browser is stored before the alert goes up. With an enrollment token set, choosing
// Chromium thus leaves both in the draft until the answer either returns to Chrome or clears the
// token.
void ProfileSettingsModel::setBrowser(BrowserChoice browser) {
  if (draft_.settings.browser == browser) return;
  draft_.settings.browser = browser;
  Fields changed{Field::draft};
  if (browser == BrowserChoice::chromium && !draft_.settings.chromeEnrollmentToken.empty()) {
    showEnrollmentBrowserAlert_ = true;
    changed.push_back(Field::showEnrollmentBrowserAlert);
  }
  notify(changed);
}

// Turning retention back on does not bring the two dependent settings back: off and on again
// leaves both false.
void ProfileSettingsModel::setPersistent(bool on) {
  if (draft_.settings.persistent == on) return;
  draft_.settings.persistent = on;
  if (!on) {
    // Disk encryption and phishing detection both need the data kept.
    draft_.settings.encryptOnDisk = false;
    draft_.settings.phishingWarning = false;
  }
  notify({Field::draft});
}

// Tests the button's own conditions again, so a call from elsewhere cannot open the confirmation
// when the button could not.
void ProfileSettingsModel::requestDeleteData() {
  if (!deleteDataButtonShown() || !deleteDataButtonEnabled()) return;
  showDeleteDataConfirm_ = true;
  notify({Field::showDeleteDataConfirm});
}

// deleteProfileDisk runs just when the answer was yes, and a failure is reported together with the
// closing of the confirmation.
void ProfileSettingsModel::answerDeleteData(bool deleteAll) {
  showDeleteDataConfirm_ = false;
  Fields changed{Field::showDeleteDataConfirm};
  if (deleteAll && !deleteProfileDisk()) changed.push_back(Field::diskDeletionFailure);
  notify(changed);
}

// Raises the same alert without a browser change, so the draft may already hold what the answer
// asks for.
void ProfileSettingsModel::raiseEnrollmentBrowserAlert() {
  showEnrollmentBrowserAlert_ = true;
  notify({Field::showEnrollmentBrowserAlert});
}

void ProfileSettingsModel::answerEnrollmentBrowserAlert(EnrollmentAnswer answer) {
  showEnrollmentBrowserAlert_ = false;
  Fields changed{Field::showEnrollmentBrowserAlert};
  // Kept to tell whether the answer changed anything. Answering switchToChrome when the browser is
  // Chrome already reports the closed alert but no draft change.
  ProfileSettings before = draft_.settings;
  if (answer == EnrollmentAnswer::switchToChrome) {
    draft_.settings.browser = BrowserChoice::chrome;
  } else {
    draft_.settings.chromeEnrollmentToken.clear();
  }
  if (!(before == draft_.settings)) changed.push_back(Field::draft);
  notify(changed);
}

}  // namespace halcyte
