#pragma once

// What the profile settings editor is built from: the draft, the facts about
// the profile, the callbacks and the secrets preloaded from the keychain.
// The settings panel presenter fills it; the editor's factory turns it into
// the panel's content. No Qt header: the editor's model is built from it too.

#include <functional>
#include <memory>
#include <string>

#include "Platform/core/result.h"
#include "Platform/keychain/keychain.h"
#include "SandboxEngine/profiles/profile.h"
#include "halcyte/profile-settings/settings_category.h"

class QWidget;

namespace halcyte {

struct ProfileSettingsInputs {
  // The VPN secrets the editor shows; empty when the keychain holds none.
  struct Secrets {
    std::string ikev2Password;
    std::string ikev2PSK;
    std::string ikev2CertData;
    std::string ikev2CertPass;
    std::string ikev2CertName;  // "Imported" when a certificate is stored
    std::string openVPNPassword;
    bool operator==(const Secrets&) const = default;
  };

  // Success, or the system's description of why the disk image is still there.
  using DiskDeletion = Result<void, std::string>;

  Profile draft;
  bool profileDiskExists = false;
  bool hasActiveSession = false;
  bool isReadOnly = false;
  // Deletes the profile's data disk image now; a missing image is success.
  std::function<DiskDeletion()> onDeleteProfileDisk;
  std::function<void(Profile edited)> onSave;
  // Save when the VPN secrets could not be written: stores the rest of the
  // draft (profile.json and the profile's own secrets) and keeps the panel
  // open, offering no restart. Empty: nothing is stored.
  std::function<void(Profile edited)> onSaveKeepingOpen;
  std::function<void()> onCancel;
  std::function<void(std::function<void()> onAccepted)> onShowWarpEULA;
  std::function<void(std::function<void()> onAccepted)> onShowPhishingConsent;
  // The editor calls it when the user first changes the draft, so that a
  // request for another profile knows there is something to lose.
  std::function<void()> onEdited;
  SettingsCategory initialCategory = SettingsCategory::general;
  // Filled by the editor while it is on screen: turns the open panel to a
  // category and keeps the draft. The presenter calls it when the panel's
  // profile is asked for again with a category; empty: the editor cannot.
  std::shared_ptr<std::function<void(SettingsCategory)>> showCategory =
      std::make_shared<std::function<void(SettingsCategory)>>();
  // Filled by the editor while it is on screen: tells that the save it handed
  // over did not store everything, with the user-facing reason. The editor
  // then stays open with its draft as typed. Empty: the presenter tells it.
  std::shared_ptr<std::function<void(std::string reason)>> showSaveFailure =
      std::make_shared<std::function<void(std::string)>>();
  Secrets secrets;
  // Where Save writes the VPN secrets; none: the secrets cannot be saved.
  Keychain* keychain = nullptr;
};

// Builds the editor's widget from its inputs.
using ProfileSettingsViewFactory = std::function<std::unique_ptr<QWidget>(ProfileSettingsInputs inputs)>;

}  // namespace halcyte
