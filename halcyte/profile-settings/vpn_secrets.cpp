/*
 * Keeps the edited VPN secrets beside the values last known to be in the keyring, and writes the
 * differences. The constructor fills both sides alike, so a fresh object has no changes. Edits
 * touch only the current side, and save brings the saved side up to date once every write has
 * succeeded. Two builders turn a keychain failure into the alert for a failed save or a failed
 * read.
 */
#include "halcyte/profile-settings/vpn_secrets.h"

#include <QCoreApplication>
#include <vector>

#include "Platform/core/log.h"
#include "SandboxEngine/bridges/vpn_keychain.h"

namespace halcyte {

VPNSecrets::VPNSecrets(const ProfileSettingsInputs::Secrets& preloaded) {
  // The order must follow the Secret enumerators, because index() uses an enumerator's number as
  // the array slot: openVPNPassword is slot 4.
  current_ = {preloaded.ikev2Password, preloaded.ikev2PSK, preloaded.ikev2CertData, preloaded.ikev2CertPass,
              preloaded.openVPNPassword};
  saved_ = current_;
  certName_ = preloaded.ikev2CertName;
}

const char* VPNSecrets::key(Secret secret) {
  switch (secret) {
    case Secret::ikev2Password: return VPNKeychain::ikev2Password;
    case Secret::ikev2PSK: return VPNKeychain::ikev2PSK;
    case Secret::ikev2Cert: return VPNKeychain::ikev2Cert;
    case Secret::ikev2CertPass: return VPNKeychain::ikev2CertPass;
    case Secret::openVPNPassword: return VPNKeychain::openVPNPassword;
  }
  return VPNKeychain::ikev2Password;
}

// The name takes no part in hasChanges(), so picking a differently named file with the same bytes
// changes the label but causes no write.
void VPNSecrets::setCertificate(std::string base64, std::string name) {
  current_[index(Secret::ikev2Cert)] = std::move(base64);
  certName_ = std::move(name);
}

Result<void, KeychainFailure> VPNSecrets::save(Keychain& keychain, const UUID& profileID) {
  VPNKeychain store(keychain);
  std::vector<Secret> written;
  for (Secret secret : all) {
    std::size_t i = index(secret);
    if (current_[i] == saved_[i]) continue;
    auto result = store.store(profileID, key(secret), current_[i]);
    if (!result) {
      logLine("ProfileSettings", std::string("could not store the VPN secret ") + key(secret) + ": " +
                                     result.error().detail);
      // Only secrets this call wrote are put back, using their saved values; one that was empty
      // before is removed again. A failed restore is logged, and the caller still gets the error
      // that stopped the save.
      for (Secret done : written) {
        if (!store.store(profileID, key(done), saved_[index(done)])) {
          logLine("ProfileSettings", std::string("could not restore the VPN secret ") + key(done));
        }
      }
      return fail(result.error());
    }
    written.push_back(secret);
  }
  // The early return above skips this, so after a failure the edits still count as changes and
  // another save retries them.
  saved_ = current_;
  return {};
}

Alert VPNSecrets::saveFailedAlert(const KeychainFailure& failure) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText =
      QCoreApplication::translate("ProfileSettings", "The VPN passwords could not be saved to your keyring").toStdString();
  alert.informativeText =
      QCoreApplication::translate("ProfileSettings", "%1 Your other settings were saved; the panel stays open.")
          .arg(QString::fromStdString(failure.description()))
          .toStdString();
  alert.buttons = {QCoreApplication::translate("ProfileSettings", "OK").toStdString()};
  return alert;
}

Alert VPNSecrets::readFailedAlert(const KeychainFailure& failure) {
  Alert alert;
  alert.style = Alert::Style::warning;
  alert.messageText =
      QCoreApplication::translate("ProfileSettings", "The VPN passwords could not be read from your keyring").toStdString();
  alert.informativeText =
      QCoreApplication::translate("ProfileSettings", "%1 The settings open without them; a password you enter replaces the stored one.")
          .arg(QString::fromStdString(failure.description()))
          .toStdString();
  alert.buttons = {QCoreApplication::translate("ProfileSettings", "OK").toStdString()};
  return alert;
}

}  // namespace halcyte
