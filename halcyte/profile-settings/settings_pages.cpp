/*
 * Turns a settings category into a filled page: makeSettingsPage creates a page over the caller's
 * model and environment, names it after the category, and hands it to that category's builder. The
 * result is a raw pointer that nothing here deletes.
 */
#include "halcyte/profile-settings/settings_pages.h"

namespace halcyte {

ProfileSettingsPage* makeSettingsPage(ProfileSettingsModel& model, const ProfileSettingsEnvironment& environment,
                                      SettingsCategory category) {
  auto* page = new ProfileSettingsPage(model, environment);
  page->setObjectName(QString::fromUtf8(settingsCategoryName(category)));
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // category without a builder. Such a category would come back as a page with no rows.
  switch (category) {
    case SettingsCategory::general: buildGeneralPage(*page); break;
    case SettingsCategory::performance: buildPerformancePage(*page); break;
    case SettingsCategory::media: buildMediaPage(*page); break;
    case SettingsCategory::fileTransfer: buildFileTransferPage(*page); break;
    case SettingsCategory::hostIsolation: buildHostIsolationPage(*page); break;
    case SettingsCategory::network: buildNetworkPage(*page); break;
    // The other pages plug in here: a builder declared in settings_pages.h,
    // defined in <category>_settings_page.cpp, and its case in this switch.
    case SettingsCategory::privacy: buildPrivacyPage(*page); break;
    case SettingsCategory::extensions: buildExtensionsPage(*page); break;
    case SettingsCategory::vpnAds: buildVPNAdsPage(*page); break;
    case SettingsCategory::enterprise: buildEnterprisePage(*page); break;
    case SettingsCategory::advanced: buildAdvancedPage(*page); break;
  }
  return page;
}

void buildPlaceholderPage(ProfileSettingsPage& page, SettingsCategory category) {
  page.add(ProfileSettingsRows::sectionHeader(profileSettingsText(settingsCategoryTitle(category)), QString()));
}

}  // namespace halcyte
