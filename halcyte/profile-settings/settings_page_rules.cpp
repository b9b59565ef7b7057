/*
 * Decides what a settings switch should do next from plain inputs, without asking or storing
 * anything; the caller acts on the returned outcome.
 */
#include "halcyte/profile-settings/settings_page_rules.h"

namespace halcyte {

PhishingRuleOutcome phishingRule(bool on, const PhishingRuleInputs& inputs) {
  if (!on) return PhishingRuleOutcome::keep;
  // Persistence comes before consent, so a profile that is not persistent gets this answer even
  // with consent recorded.
  if (!inputs.persistent) return PhishingRuleOutcome::askPersistence;
  if (inputs.consentRecorded) return PhishingRuleOutcome::keep;
  // Page data leaves the VM only with consent: without a way to ask, the switch stays off.
  if (!inputs.hasConsentCallback) return PhishingRuleOutcome::refuse;
  return PhishingRuleOutcome::askConsent;
}

WarpRuleOutcome warpRule(VPNMode mode, const WarpRuleInputs& inputs) {
  if (mode != VPNMode::cloudflareWarp) return WarpRuleOutcome::keep;
  // Terms come before memory: 1 GB with unaccepted terms gives askTerms, not confirmMemory.
  if (!inputs.eulaAccepted) return inputs.hasEULACallback ? WarpRuleOutcome::askTerms : WarpRuleOutcome::refuse;
  return inputs.memoryGB == 1 ? WarpRuleOutcome::confirmMemory : WarpRuleOutcome::keep;
}

NativeTabsRuleOutcome nativeTabsRule(bool on, bool nativeChrome) {
  if (!on) return NativeTabsRuleOutcome::disable;
  return nativeChrome ? NativeTabsRuleOutcome::askDisableNativeTabs : NativeTabsRuleOutcome::enable;
}

bool encryptionToggleEnabled(bool profileDiskExists, bool hasActiveSession) {
  // Locked only when both hold; a session without a profile disk leaves the switch usable.
  return !(profileDiskExists && hasActiveSession);
}

bool encryptionNeedsConfirmation(bool profileDiskExists) { return profileDiskExists; }

}  // namespace halcyte
