// The Privacy & Safety page's rule: AI phishing detection needs the data
// kept and, since page data leaves the VM, a recorded consent.

#include "halcyte/profile-settings/profile_settings_model.h"
#include "halcyte/profile-settings/settings_page_rules.h"

namespace halcyte {

bool ProfileSettingsModel::phishingConsentRecorded() const {
  return env_.defaults.boolValue(kPhishingConsentKey).value_or(false);
}

void ProfileSettingsModel::setPhishingWarning(bool on) {
  if (draft_.settings.phishingWarning == on) return;
  draft_.settings.phishingWarning = on;
  auto outcome = phishingRule(on, {draft_.settings.persistent, bool(inputs_.onShowPhishingConsent),
                                   phishingConsentRecorded()});
  if (outcome == PhishingRuleOutcome::keep) return notify({Field::draft});
  // Every other outcome sets the switch back at once.
  draft_.settings.phishingWarning = false;
  Fields changed{Field::draft};
  if (outcome == PhishingRuleOutcome::askPersistence) {
    showPhishingPersistenceAlert_ = true;
    changed.push_back(Field::showPhishingPersistenceAlert);
  }
  notify(changed);
  if (outcome != PhishingRuleOutcome::askConsent) return;
  std::weak_ptr<int> alive = lifetime();
  inputs_.onShowPhishingConsent([this, alive] {
    if (alive.expired()) return;  // the panel is gone: its draft with it
    // The rule runs only for a change made while its page is shown.
    if (selectedCategory_ == SettingsCategory::privacy) return setPhishingWarning(true);
    if (draft_.settings.phishingWarning) return;
    draft_.settings.phishingWarning = true;
    notify({Field::draft});
  });
}

}  // namespace halcyte
