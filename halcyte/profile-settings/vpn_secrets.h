#pragma once

// The five VPN secrets while a profile's settings are open: the IKEv2
// password, pre-shared key, client certificate (Base64 of the file) and its
// passphrase, and the OpenVPN password. Edits stay here; Save writes the
// ones that changed to the keyring, Cancel writes nothing. Main sequence.

#include <array>
#include <string>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "Platform/keychain/keychain.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/profile-settings/profile_settings_inputs.h"

namespace halcyte {

class VPNSecrets {
 public:
  enum class Secret { ikev2Password, ikev2PSK, ikev2Cert, ikev2CertPass, openVPNPassword };
  static constexpr std::array<Secret, 5> all{Secret::ikev2Password, Secret::ikev2PSK, Secret::ikev2Cert,
                                             Secret::ikev2CertPass, Secret::openVPNPassword};

  VPNSecrets() = default;
  // Starts from what the presenter read from the keyring.
  explicit VPNSecrets(const ProfileSettingsInputs::Secrets& preloaded);

  // The VPNKeychain key of a secret ("ikev2-password").
  static const char* key(Secret secret);

  const std::string& value(Secret secret) const { return current_[index(secret)]; }
  void set(Secret secret, std::string value) { current_[index(secret)] = std::move(value); }
  // The certificate's shown name: the chosen file's name, "Imported" for a
  // stored one, empty for none.
  const std::string& certName() const { return certName_; }
  void setCertificate(std::string base64, std::string name);

  bool hasChanges() const { return current_ != saved_; }
  // Takes what `written` saved as what the keyring holds, keeping the edits.
  void adoptSaved(const VPNSecrets& written) { saved_ = written.saved_; }

  // Writes every secret that differs from the keyring's (empty removes the
  // item). On a failure the secrets this call wrote are put back as they
  // were, the edits stay, and the failure is returned.
  Result<void, KeychainFailure> save(Keychain& keychain, const UUID& profileID);

  // The alert of a failed save: it names the keyring and its failure.
  static Alert saveFailedAlert(const KeychainFailure& failure);
  // The alert of secrets that could not be read when the settings opened.
  static Alert readFailedAlert(const KeychainFailure& failure);

 private:
  static std::size_t index(Secret secret) { return std::size_t(secret); }

  std::array<std::string, 5> current_;
  std::array<std::string, 5> saved_;  // what the keyring holds
  std::string certName_;
};

}  // namespace halcyte
