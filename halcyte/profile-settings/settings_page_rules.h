#pragma once

// The change rules of the Privacy & Safety, Extensions, VPN & Ads and
// Advanced pages as plain decisions: given the new value and what the rule
// reads, what the editor does. The editor's model applies them to user
// edits only, never to the values a page opens with.

#include <cstdint>
#include <optional>

#include <string>

#include "SandboxEngine/vmconfig/profile_enums.h"

namespace halcyte {

struct PhishingRuleInputs {
  bool persistent = false;          // the draft keeps its browsing data
  bool hasConsentCallback = false;  // the presenter can show the consent window
  bool consentRecorded = false;     // phishingConsentAccepted
};

enum class PhishingRuleOutcome {
  keep,              // the new value stands
  askPersistence,    // back off; show "Enable data persistence?"
  askConsent,        // back off; ask for consent, whose acceptance turns it on
  refuse,            // back off: consent is neither recorded nor askable
};

// After AI phishing detection was switched to `on`.
PhishingRuleOutcome phishingRule(bool on, const PhishingRuleInputs& inputs);

struct WarpRuleInputs {
  bool hasEULACallback = false;   // the presenter can show the WARP terms
  bool eulaAccepted = false;      // warpEULAAccepted
  std::optional<std::int64_t> memoryGB;  // vm.memoryGB
};

enum class WarpRuleOutcome {
  keep,           // the new kind stands
  confirmMemory,  // WARP stands; show "Increase VM memory?"
  askTerms,       // back to none; show the terms, whose acceptance selects WARP
  refuse,         // back to none: the terms are neither accepted nor askable
};

// After the VPN kind was changed to `mode`.
WarpRuleOutcome warpRule(VPNMode mode, const WarpRuleInputs& inputs);

enum class NativeTabsRuleOutcome {
  enable,             // extensionsEnabled on
  askDisableNativeTabs,  // extensionsEnabled stays off; show "Disable Native Tabs?"
  disable,            // extensionsEnabled off; nativeChrome untouched
};

// After "Enable Extensions" was switched to `on`.
NativeTabsRuleOutcome nativeTabsRule(bool on, bool nativeChrome);

// The "Encrypt Browsing Data" toggle can be used: not while a session of a
// profile with a disk is open, since the change deletes that disk.
bool encryptionToggleEnabled(bool profileDiskExists, bool hasActiveSession);
// The change goes through the destructive confirmation when there is a disk.
bool encryptionNeedsConfirmation(bool profileDiskExists);

// The notice that the automation server is off.
inline bool showsAutomationNotice(bool allowAutomation, bool automationEnabled) {
  return allowAutomation && !automationEnabled;
}

// The VPN & Ads page's proxy state (ProfileSettings::hasProxy).
inline bool proxyActive(const std::string& proxyHost, std::int64_t proxyPort) {
  return !proxyHost.empty() && proxyPort > 0;
}

}  // namespace halcyte
