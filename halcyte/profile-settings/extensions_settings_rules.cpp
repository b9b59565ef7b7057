// The Extensions page's rules: extensions against native tabs, and the
// page's state over the extension cache (extensions_page_state.h).

#include "halcyte/profile-settings/profile_settings_model.h"
#include "halcyte/profile-settings/settings_page_rules.h"

namespace halcyte {

// The rule weighs the wanted state against the draft's current nativeChrome. When it says to ask,
// the draft stays as it was and just the alert flag goes up; the change itself waits for
// answerDisableNativeTabsAlert.
void ProfileSettingsModel::setExtensionsEnabled(bool on) {
  switch (nativeTabsRule(on, draft_.settings.nativeChrome)) {
    case NativeTabsRuleOutcome::askDisableNativeTabs:
      showDisableNativeTabsAlert_ = true;
      return notify({Field::showDisableNativeTabsAlert});
    case NativeTabsRuleOutcome::enable:
    case NativeTabsRuleOutcome::disable:
      // A value already held is not reported again.
      if (draft_.settings.extensionsEnabled == on) return;
      draft_.settings.extensionsEnabled = on;
      return notify({Field::draft});
  }
}

// Both settings change before the single notify, so observers hear of the two as one step.
// Declining lowers the flag and leaves the draft alone.
void ProfileSettingsModel::answerDisableNativeTabsAlert(bool disable) {
  showDisableNativeTabsAlert_ = false;
  Fields changed{Field::showDisableNativeTabsAlert};
  if (disable) {
    draft_.settings.nativeChrome = false;
    draft_.settings.extensionsEnabled = true;
    changed.push_back(Field::draft);
  }
  notify(changed);
}

// Copies the current import state out of extensions_ first and reports it afterwards, so an
// observer that reads the model during notify finds the new values.
void ProfileSettingsModel::extensionsStateChanged() {
  showExtensionURLField_ = extensions_->showExtensionURLField();
  extensionURL_ = extensions_->extensionURL();
  extensionImportError_ = extensions_->extensionImportError();
  extensionDownloading_ = extensions_->extensionDownloading();
  notify({Field::draft, Field::showExtensionURLField, Field::extensionURL, Field::extensionImportError,
          Field::extensionDownloading});
}

}  // namespace halcyte
