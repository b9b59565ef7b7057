#pragma once

// The pages of the profile settings editor: one builder per category, each
// in a file of its own (general_settings_page.cpp, ...), filling a page
// with the builders of profile_settings_rows.h.

#include "halcyte/profile-settings/profile_settings_rows.h"
#include "halcyte/profile-settings/settings_category.h"

namespace halcyte {

// The page of `category`, built and refreshed once.
ProfileSettingsPage* makeSettingsPage(ProfileSettingsModel& model, const ProfileSettingsEnvironment& environment,
                                      SettingsCategory category);

void buildGeneralPage(ProfileSettingsPage& page);
void buildPerformancePage(ProfileSettingsPage& page);
void buildMediaPage(ProfileSettingsPage& page);
void buildFileTransferPage(ProfileSettingsPage& page);
void buildHostIsolationPage(ProfileSettingsPage& page);
void buildNetworkPage(ProfileSettingsPage& page);
void buildPrivacyPage(ProfileSettingsPage& page);
void buildExtensionsPage(ProfileSettingsPage& page);
void buildVPNAdsPage(ProfileSettingsPage& page);
void buildEnterprisePage(ProfileSettingsPage& page);
void buildAdvancedPage(ProfileSettingsPage& page);
// A page that has not joined the editor yet: its header alone.
void buildPlaceholderPage(ProfileSettingsPage& page, SettingsCategory category);

}  // namespace halcyte
