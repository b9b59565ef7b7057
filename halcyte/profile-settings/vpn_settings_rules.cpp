// The VPN & Ads page's rules: choosing a VPN kind (the WARP terms, then the
// memory check), the configuration and certificate imports, and the VPN
// secrets, which stay in the panel until Save writes them to the keyring.

#include "Platform/keychain/keychain_worker.h"
#include "halcyte/profile-settings/profile_settings_model.h"
#include "halcyte/profile-settings/settings_page_rules.h"

namespace halcyte {

void ProfileSettingsModel::setVPNMode(VPNMode mode) {
  if (draft_.settings.vpnMode == mode) return;
  draft_.settings.vpnMode = mode;
  auto outcome = warpRule(mode, {bool(inputs_.onShowWarpEULA), env_.defaults.boolValue(kWarpEULAAcceptedKey).value_or(false),
                                 env_.defaults.integerValue(kMemoryGBKey)});
  switch (outcome) {
    case WarpRuleOutcome::keep:
      return notify({Field::draft});
    case WarpRuleOutcome::confirmMemory:
      showWarpMemoryConfirm_ = true;
      return notify({Field::draft, Field::showWarpMemoryConfirm});
    case WarpRuleOutcome::refuse:
      // No recorded terms and no way to show them: WARP cannot be chosen.
      draft_.settings.vpnMode = VPNMode::none;
      return notify({Field::draft});
    case WarpRuleOutcome::askTerms:
      break;
  }
  draft_.settings.vpnMode = VPNMode::none;
  notify({Field::draft});
  std::weak_ptr<int> alive = lifetime();
  inputs_.onShowWarpEULA([this, alive] {
    if (alive.expired()) return;
    // The rule runs only for a change made while its page is shown.
    if (selectedCategory_ == SettingsCategory::vpnAds) return setVPNMode(VPNMode::cloudflareWarp);
    if (draft_.settings.vpnMode == VPNMode::cloudflareWarp) return;
    draft_.settings.vpnMode = VPNMode::cloudflareWarp;
    notify({Field::draft});
  });
}

bool ProfileSettingsModel::proxyActive() const {
  return halcyte::proxyActive(draft_.settings.proxyHost, draft_.settings.proxyPort);
}

void ProfileSettingsModel::setVPNSecret(VPNSecrets::Secret secret, std::string value) {
  if (vpnSecrets_.value(secret) == value) return;
  vpnSecrets_.set(secret, std::move(value));
  notify({Field::secrets});
}

void ProfileSettingsModel::importVPNConfiguration(VPNConfigurationKind kind, FileChooser& chooser) {
  auto text = halcyte::importVPNConfiguration(chooser, kind);
  if (!text) return;
  editSettings([&](ProfileSettings& settings) {
    (kind == VPNConfigurationKind::wireGuard ? settings.wireGuardConfig : settings.openVPNConfig) = std::move(*text);
  });
}

void ProfileSettingsModel::importClientCertificate(FileChooser& chooser) {
  auto imported = halcyte::importClientCertificate(chooser);
  if (!imported) return;
  vpnSecrets_.setCertificate(std::move(imported->base64), std::move(imported->fileName));
  notify({Field::secrets});
}

void ProfileSettingsModel::saveVPNSecrets(std::function<void()> then) {
  if (!vpnSecrets_.hasChanges()) return then();
  if (!inputs_.keychain) return vpnSecretsNotSaved(KeychainFailure{KeychainError::unavailable, "no keyring"});
  // The keyring may take its time (an unlock prompt): the writes run on the
  // keychain worker, on a copy whose saved state comes back on success.
  savingVPNSecrets_ = true;
  auto writing = std::make_shared<VPNSecrets>(vpnSecrets_);
  Keychain& keychain = *inputs_.keychain;
  std::weak_ptr<int> alive = lifetime();
  KeychainWorker::shared().run<void>(
      env_.executor, [writing, &keychain, id = draft_.id()] { return writing->save(keychain, id); },
      [this, alive, writing, then = std::move(then)](Result<void, KeychainFailure> saved) {
        if (alive.expired()) return;  // the panel is gone
        savingVPNSecrets_ = false;
        if (!saved) return vpnSecretsNotSaved(saved.error());
        vpnSecrets_ = *writing;
        then();
      },
      // A write that timed out and then went through: the keyring holds what
      // it wrote, so the next Save compares with that.
      [this, alive, writing](Result<void, KeychainFailure> late) {
        if (!alive.expired() && late) vpnSecrets_.adoptSaved(*writing);
      });
}

void ProfileSettingsModel::vpnSecretsNotSaved(KeychainFailure failure) {
  vpnSecretsSaveFailure_ = std::move(failure);
  notify({Field::vpnSecretsSaveFailure});
  // The rest of the draft is saved all the same; the panel stays open.
  if (inputs_.onSaveKeepingOpen) inputs_.onSaveKeepingOpen(draft_);
}

void ProfileSettingsModel::showProfileSaveFailure(std::string reason) {
  profileSaveFailure_ = std::move(reason);
  notify({Field::profileSaveFailure});
}

void ProfileSettingsModel::acknowledgeProfileSaveFailure() {
  profileSaveFailure_.reset();
  notify({Field::profileSaveFailure});
}

void ProfileSettingsModel::acknowledgeVPNSecretsSaveFailure() {
  vpnSecretsSaveFailure_.reset();
  notify({Field::vpnSecretsSaveFailure});
}

}  // namespace halcyte
