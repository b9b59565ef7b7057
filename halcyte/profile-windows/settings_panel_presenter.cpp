// The profile settings panel of QtProfileEditorController: building the
// editor with its inputs and preloaded secrets, Save with its restart offer,
// Cancel and the close button, and what a second request does to an open panel.

#include <QCoreApplication>
#include <cstdint>
#include <filesystem>

#include "Platform/core/log.h"
#include "Platform/keychain/keychain_snapshot.h"
#include "Platform/keychain/keychain_worker.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "SandboxEngine/profiles/profile_disk.h"
#include "halcyte/profile-settings/profile_editor_alerts.h"
#include "halcyte/profile-settings/settings_window_delegate.h"
#include "halcyte/profile-settings/vpn_secrets.h"
#include "halcyte/profile-windows/profile_windows.h"
#include "halcyte/profile-windows/qt_profile_editor_controller.h"
#include "halcyte/window-kit/profile_text.h"

namespace halcyte {
namespace {

constexpr int kPanelWidth = 680;
constexpr int kPanelHeight = 560;

// Restarts the sessions strictly one after another; one that fails is logged
// and the next still restarts. Holds its own references, so it finishes even
// when the panel and the controller are gone.
Task<void> restartEach(std::shared_ptr<ProfileEditorHost> host, std::vector<ProfileEditorHost::OpenSession> sessions,
                       Profile profile) {
  for (auto& session : sessions) {
    std::exception_ptr failure;
    try {
      // Bound to a local first: g++ 12 destroys a temporary inside co_await twice.
      auto restarting = host->restartSession(session, profile);
      co_await restarting;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) logLine("ProfileEditor", "session restart failed: " + AppState::localizedMessage(failure));
  }
}

ProfileSettingsInputs::Secrets loadSecrets(Keychain& keychain, const UUID& id) {
  VPNKeychain secrets(keychain);
  auto read = [&](const char* key) { return secrets.retrieve(id, key).value_or(""); };
  ProfileSettingsInputs::Secrets loaded;
  loaded.ikev2Password = read(VPNKeychain::ikev2Password);
  loaded.ikev2PSK = read(VPNKeychain::ikev2PSK);
  loaded.ikev2CertData = read(VPNKeychain::ikev2Cert);
  loaded.ikev2CertPass = read(VPNKeychain::ikev2CertPass);
  loaded.ikev2CertName = secrets.retrieve(id, VPNKeychain::ikev2Cert) ? "Imported" : "";
  loaded.openVPNPassword = read(VPNKeychain::openVPNPassword);
  return loaded;
}

}  // namespace

void QtProfileEditorController::presentSettings(const Profile& profile, const std::optional<std::string>& category) {
  if (settingsPanel_ && settingsPanel_->isVisible()) {
    if (settingsProfileID_ == profile.id()) {
      // The same panel with its draft, turned to the category asked for.
      if (category && settingsShowCategory_ && *settingsShowCategory_) (*settingsShowCategory_)(settingsCategory(category));
      return ProfileWindows::bringForward(*settingsPanel_);
    }
    if (settingsEdited_) {
      std::weak_ptr<int> alive = lifetime_;
      std::string openName = settingsDelegateHelper_ ? settingsDelegateHelper_->originalProfile().name : profile.name;
      auto answer = env_.alerts.runModal(ProfileEditorAlerts::discardEdits(openName));
      if (alive.expired()) return;
      if (answer.button != 0) {
        if (settingsPanel_ && settingsPanel_->isVisible()) ProfileWindows::bringForward(*settingsPanel_);
        return;
      }
    }
  }
  readSecretsThenBuild(profile, category);
}

void QtProfileEditorController::readSecretsThenBuild(const Profile& profile,
                                                     const std::optional<std::string>& category) {
  // The panel opens once its secrets are read on the keychain worker; a
  // later request supersedes this one.
  std::uint64_t request = ++settingsRequest_;
  settingsPending_ = true;
  auto snapshot = std::make_shared<KeychainSnapshot>();
  (void)loadSecrets(*snapshot, profile.id());
  // The secret settings too, while the store has not read them from the keyring.
  env_.state->profileManager().noteSecretReads(profile.id(), *snapshot);
  std::weak_ptr<int> alive = lifetime_;
  Keychain& keychain = env_.keychain;
  KeychainWorker::shared().run<void>(
      *env_.executor, [snapshot, &keychain] { return snapshot->fill(keychain); },
      [this, alive, request, snapshot, profile, category](Result<void, KeychainFailure> read) {
        if (alive.expired() || request != settingsRequest_) return;
        settingsPending_ = false;
        if (!read && read.error().error != KeychainError::unavailable) {
          // The panel still opens, without the secrets: Save writes only the ones typed anew.
          logLine("ProfileEditor", "could not read the VPN secrets: " + read.error().detail);
          env_.alerts.runModal(VPNSecrets::readFailedAlert(read.error()));
          if (alive.expired() || request != settingsRequest_) return;
        }
        ProfileManager& store = env_.state->profileManager();
        if (!store.profile(profile.id())) return;  // deleted meanwhile
        if (!read) return buildSettingsPanel(profile, category, ProfileSettingsInputs::Secrets{});
        Profile shown = profile;
        store.applySecretReads(shown, *snapshot);
        buildSettingsPanel(shown, category, loadSecrets(*snapshot, profile.id()));
      });
}

void QtProfileEditorController::buildSettingsPanel(const Profile& profile, const std::optional<std::string>& category,
                                                   ProfileSettingsInputs::Secrets secrets) {
  closeSettingsPanel();  // without Cancel: nothing is saved
  ProfileManager& store = env_.state->profileManager();
  const UUID id = profile.id();
  std::weak_ptr<int> alive = lifetime_;

  ProfileSettingsInputs inputs{.draft = profile};
  inputs.profileDiskExists = ProfileDisk::diskExists(store.profileDiskURL(id));
  if (env_.host) {
    for (const auto& session : env_.host->sessions()) inputs.hasActiveSession |= session.profileID == id;
  }
  inputs.isReadOnly = store.isManaged(id);
  inputs.onDeleteProfileDisk = [this, alive, id]() -> ProfileSettingsInputs::DiskDeletion {
    if (alive.expired()) return fail(std::string("The profile settings are closed."));
    // A missing image is already deleted; any other failure is reported to the editor.
    std::error_code ec;
    std::filesystem::remove(env_.state->profileManager().profileDiskURL(id), ec);
    if (ec) return fail(ec.message());
    return {};
  };
  inputs.onSave = [this, alive, profile](Profile edited) {
    if (!alive.expired()) saveSettings(profile, edited);
  };
  inputs.onSaveKeepingOpen = [this, alive, profile](Profile edited) {
    if (!alive.expired()) saveSettings(profile, edited, false);
  };
  inputs.onCancel = [this, alive] {
    if (!alive.expired()) closeSettingsPanel();
  };
  inputs.onShowWarpEULA = [this, alive](std::function<void()> onAccepted) {
    if (!alive.expired() && env_.host) env_.host->showWarpEULA(std::move(onAccepted));
  };
  inputs.onShowPhishingConsent = [this, alive](std::function<void()> onAccepted) {
    if (!alive.expired() && env_.host) env_.host->showPhishingConsent(std::move(onAccepted));
  };
  inputs.onEdited = [this, alive, id] {
    if (!alive.expired() && settingsProfileID_ == id) settingsEdited_ = true;
  };
  inputs.initialCategory = settingsCategory(category);
  std::shared_ptr<std::function<void(SettingsCategory)>> showCategory = inputs.showCategory;
  std::shared_ptr<std::function<void(std::string)>> showSaveFailure = inputs.showSaveFailure;
  inputs.secrets = std::move(secrets);
  inputs.keychain = &env_.keychain;
  bool readOnly = inputs.isReadOnly;

  std::unique_ptr<QWidget> content = env_.makeSettingsView(std::move(inputs));
  content->resize(kPanelWidth, kPanelHeight);
  QString name = ProfileText::singleLine(QString::fromStdString(profile.name));
  QString title = readOnly ? QCoreApplication::translate("ProfileEditorController", "Managed Profile \u2014 %1").arg(name)
                           : QCoreApplication::translate("ProfileEditorController", "Profile Settings \u2014 %1").arg(name);
  auto window = ProfileWindows::makeHostWindow(
      content.release(), title, Qt::WindowTitleHint | Qt::WindowCloseButtonHint | Qt::WindowMaximizeButtonHint);
  window->resize(kPanelWidth, kPanelHeight);

  settingsDelegateHelper_ = std::make_unique<SettingsWindowDelegate>(profile, [this, alive] {
    if (alive.expired()) return;
    // The window is closing itself: only the fields are let go.
    if (settingsPanel_) settingsPanel_.release()->deleteLater();
    if (settingsDelegateHelper_) settingsDelegateHelper_.release()->deleteLater();
    settingsProfileID_.reset();
    settingsShowCategory_.reset();
    settingsShowSaveFailure_.reset();
    settingsEdited_ = false;
  });
  window->installEventFilter(settingsDelegateHelper_.get());
  settingsPanel_ = std::move(window);
  settingsShowCategory_ = std::move(showCategory);
  settingsShowSaveFailure_ = std::move(showSaveFailure);
  settingsProfileID_ = id;
  settingsEdited_ = false;
  ProfileWindows::centreAndShow(*settingsPanel_);
}

void QtProfileEditorController::saveSettings(const Profile& original, const Profile& edited, bool complete) {
  // The file takes the edits at once; the panel closes, and the sessions are
  // offered a restart, once the store reports that everything is saved (and
  // the VPN secrets were: `complete`). A failure keeps the panel open with
  // its draft and says why.
  bool settingsChanged = !(edited.settings == original.settings);
  std::weak_ptr<int> alive = lifetime_;
  auto panel = settingsShowSaveFailure_;
  auto settle = [this, alive, panel, edited, settingsChanged, complete](std::optional<std::string> failure) {
    if (alive.expired()) return;
    const bool panelOpen = panel && settingsShowSaveFailure_ == panel;
    if (failure) {
      logLine("ProfileEditor", "the settings of '" + edited.name + "' were not saved completely: " + *failure);
      if (panelOpen && *panel) return (*panel)(*failure);
      env_.alerts.runModal(ProfileEditorAlerts::saveFailed(edited.name, *failure));
      return;
    }
    if (!complete) return;
    if (panelOpen) closeSettingsPanel();
    if (settingsChanged) offerSessionRestart(edited);
  };
  // An outcome known before updateProfile returns is settled after the bump.
  auto handedOver = std::make_shared<bool>(false);
  auto early = std::make_shared<std::optional<std::optional<std::string>>>();
  env_.state->profileManager().updateProfile(edited, [handedOver, early, settle](std::optional<std::string> failure) {
    if (*handedOver) return settle(std::move(failure));
    *early = std::move(failure);
  });
  *handedOver = true;
  env_.state->incrementProfileVersion();
  if (*early) settle(**early);
}

void QtProfileEditorController::closeSettingsPanel() {
  // The editor that asked is inside the panel: both go once the current event is done.
  if (auto helper = std::move(settingsDelegateHelper_)) {
    if (settingsPanel_) settingsPanel_->removeEventFilter(helper.get());
    helper.release()->deleteLater();
  }
  if (auto panel = std::move(settingsPanel_)) {
    panel->close();
    panel.release()->deleteLater();
  }
  settingsProfileID_.reset();
  settingsShowCategory_.reset();
  settingsShowSaveFailure_.reset();
  settingsEdited_ = false;
}

void QtProfileEditorController::offerSessionRestart(const Profile& profile) {
  if (!env_.host) return;
  std::vector<ProfileEditorHost::OpenSession> affected;
  for (auto& session : env_.host->sessions()) {
    if (session.profileID == profile.id()) affected.push_back(session);
  }
  if (affected.empty()) return;
  auto answer = env_.alerts.runModal(ProfileEditorAlerts::restartSessions(std::int64_t(affected.size())));
  if (answer.button != 0) return;  // "Later": the sessions keep the settings they started with
  spawn(restartEach(env_.host, std::move(affected), profile));
}

}  // namespace halcyte
