// The Advanced page's rules: the encryption change, confirmed when a disk
// exists and locked while a session uses that disk, and the automation notice.

#include "halcyte/profile-settings/profile_settings_model.h"
#include "halcyte/profile-settings/settings_page_rules.h"

namespace halcyte {

bool ProfileSettingsModel::encryptionToggleEnabled() const {
  return halcyte::encryptionToggleEnabled(inputs_.profileDiskExists, inputs_.hasActiveSession);
}

void ProfileSettingsModel::setEncryptOnDisk(bool on) {
  if (!encryptionToggleEnabled()) return;
  if (encryptionNeedsConfirmation(inputs_.profileDiskExists)) return raiseEncryptionWarning(on);
  if (draft_.settings.encryptOnDisk == on) return;
  draft_.settings.encryptOnDisk = on;
  notify({Field::draft});
}

bool ProfileSettingsModel::showsAutomationNotice() const {
  return halcyte::showsAutomationNotice(draft_.settings.allowAutomation, automationEnabled());
}

}  // namespace halcyte
