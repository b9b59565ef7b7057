#pragma once

// The one owner of the profile windows: the "Profiles" window, the "New
// Profile" window and a profile's settings panel. It creates profiles with
// the defaults of new profiles, suggests the next colour, confirms and
// performs deletes, saves a settings panel and offers to restart the
// sessions a save affects, and renders the Profiles window into a PNG for
// the GPU commands.
//
// One per process, made by the application delegate at launch. Main
// sequence only. Windows are kept when closed (no delete-on-close): a
// visible one is brought forward, a closed one is replaced on the next
// request. Callbacks handed to the windows hold the controller weakly and do
// nothing once it is gone.

#include <QPointer>
#include <QWidget>
#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "Platform/core/main_executor.h"
#include "Platform/keychain/keychain.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/app-state/app_state.h"
#include "halcyte/profile-settings/profile_settings_inputs.h"
#include "halcyte/profile-windows/profile_editor_controller.h"
#include "halcyte/profile-windows/profile_editor_host.h"

namespace halcyte {

class SettingsWindowDelegate;

// Why the Profiles window could not be rendered to a PNG.
class ProfilePickerPreviewError : public std::runtime_error {
 public:
  enum class Code { noBitmap = 1, noPNGData = 2 };
  explicit ProfilePickerPreviewError(Code code);
  Code code() const { return code_; }
  // "ProfilePickerPreview"
  static constexpr const char* domain = "ProfilePickerPreview";

 private:
  Code code_;
};

class QtProfileEditorController final : public ProfileEditorController {
 public:
  struct Environment {
    std::shared_ptr<AppState> state;
    std::shared_ptr<ProfileEditorHost> host;
    AlertPresenter& alerts;
    Keychain& keychain;
    // The settings editor's content; the stand-in editor by default.
    ProfileSettingsViewFactory makeSettingsView;
    // The main sequence, on which the keyring's answers arrive.
    MainExecutor* executor = nullptr;
  };

  explicit QtProfileEditorController(Environment environment);
  ~QtProfileEditorController() override;
  QtProfileEditorController(const QtProfileEditorController&) = delete;
  QtProfileEditorController& operator=(const QtProfileEditorController&) = delete;

  void presentPicker() override;
  void presentNewProfile() override;
  std::optional<ProfileColor> suggestedColor() override;
  std::optional<Profile> createProfile(const std::string& name, std::optional<ProfileColor> color) override;
  void confirmDelete(const UUID& profileID) override;
  void profileDeleted(const UUID& profileID) override;
  // A request for the profile whose panel is open brings that panel forward,
  // on the category asked for when there is one; for another profile, a
  // panel with edits asks before they are discarded.
  void presentSettings(const Profile& profile, const std::optional<std::string>& category) override;

  // Writes a PNG of the Profiles window (700 x 560 points) listing three
  // sample profiles, "Work" shown as open, from a preview state in a fresh
  // private directory under the runtime directory. Throws
  // ProfilePickerPreviewError, or std::filesystem::filesystem_error when the
  // file cannot be written. Needs a QApplication.
  static void renderPickerPreview(const std::filesystem::path& path);

  // The windows created last (null before the first); kept after a close.
  QWidget* pickerWindow() const { return pickerWindow_.get(); }
  QWidget* newProfileWindow() const { return newProfileWindow_.get(); }
  QWidget* settingsPanel() const { return settingsPanel_.get(); }
  // A panel waits for its secrets from the keyring.
  bool settingsPending() const { return settingsPending_; }

 private:
  // Confirms and deletes several profiles at once (the Profiles window's Delete Selected).
  void confirmDeleteMany(const std::set<UUID>& ids);
  bool managedOrInUse(const UUID& id);
  void deleteProfiles(const std::vector<Profile>& profiles, const std::set<UUID>& requested);
  void afterDeletion(const std::set<UUID>& deleted);
  void closeNewProfileWindow();
  void readSecretsThenBuild(const Profile& profile, const std::optional<std::string>& category);
  void buildSettingsPanel(const Profile& profile, const std::optional<std::string>& category,
                          ProfileSettingsInputs::Secrets secrets);
  void saveSettings(const Profile& original, const Profile& edited, bool complete = true);
  void closeSettingsPanel();
  void offerSessionRestart(const Profile& profile);

  Environment env_;
  std::unique_ptr<QWidget> pickerWindow_;
  std::unique_ptr<QWidget> newProfileWindow_;
  std::unique_ptr<QWidget> settingsPanel_;
  std::unique_ptr<SettingsWindowDelegate> settingsDelegateHelper_;
  // The profile of the open panel and whether its draft was changed.
  std::optional<UUID> settingsProfileID_;
  bool settingsEdited_ = false;
  std::uint64_t settingsRequest_ = 0;  // the latest request to show a panel
  bool settingsPending_ = false;
  // The open editor's hook that turns it to a category.
  std::shared_ptr<std::function<void(SettingsCategory)>> settingsShowCategory_;
  // The open editor's hook that tells it a save failed.
  std::shared_ptr<std::function<void(std::string)>> settingsShowSaveFailure_;
  // Expires with the controller; the windows' callbacks check it first.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace halcyte
