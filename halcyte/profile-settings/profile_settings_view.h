#pragma once

// The profile settings editor: the sidebar of the eleven categories, the
// selected page in a scroll area (under the read-only banner, and disabled,
// for a managed profile), and the footer of Cancel (Close) and Save. A thin
// view over ProfileSettingsModel: controls call the model for the user's
// edits, every change the model reports refreshes the page, and the
// panel's dialogs are sheets on the settings window, the webcam effects
// editor a window-modal dialog over it.
//
// Keys: Escape is Cancel (Close); Return is Save, except in a multi-line
// editor or a field marked with kOwnsReturn, which keep it.

#include <QPointer>
#include <QWidget>
#include <memory>

#include "halcyte/profile-settings/profile_settings_environment.h"
#include "halcyte/profile-settings/profile_settings_inputs.h"
#include "halcyte/profile-settings/profile_settings_model.h"

class QListWidget;
class QPushButton;
class QScrollArea;

namespace halcyte {

class ProfileSettingsPage;
class WebcamEffectsView;

class ProfileSettingsView final : public QWidget {
 public:
  static constexpr int kSidebarWidth = 170;
  // A dynamic property: a field with its own Return action sets it true.
  static constexpr const char* kOwnsReturn = "profileSettingsOwnsReturn";

  ProfileSettingsView(ProfileSettingsInputs inputs, ProfileSettingsEnvironment environment,
                      QWidget* parent = nullptr);
  ~ProfileSettingsView() override;

  // Editors over the environment `environment()` makes for each panel.
  static ProfileSettingsViewFactory factory(std::function<ProfileSettingsEnvironment()> environment);
  // The application's editors (ProfileSettingsEnvironment::application for each panel).
  static ProfileSettingsViewFactory applicationFactory(MainExecutor& executor, UserDefaults& defaults,
                                                       AlertPresenter& alerts);

  ProfileSettingsModel& model() { return *model_; }
  QListWidget* sidebar() const { return sidebar_; }
  QScrollArea* detail() const { return detail_; }
  ProfileSettingsPage* page() const { return page_; }
  QWidget* banner() const { return banner_; }
  QPushButton* cancelButton() const { return cancel_; }
  QPushButton* saveButton() const { return save_; }
  WebcamEffectsView* effectsEditor() const { return effectsEditor_; }

 protected:
  void keyPressEvent(QKeyEvent* event) override;

 private:
  void modelChanged(const ProfileSettingsModel::Fields& changed);
  void showPage();
  void syncSidebar();
  // The dialogs the model's flags ask for (profile_settings_dialogs.cpp).
  void presentDialogs();
  void presentEffectsSheet();
  void closeEffectsSheet();

  ProfileSettingsEnvironment environment_;
  std::unique_ptr<ProfileSettingsModel> model_;
  ProfileSettingsModel::ObserverId observer_ = 0;
  QListWidget* sidebar_ = nullptr;
  QScrollArea* detail_ = nullptr;
  QWidget* banner_ = nullptr;
  ProfileSettingsPage* page_ = nullptr;
  std::optional<SettingsCategory> shownCategory_;
  QPushButton* cancel_ = nullptr;
  QPushButton* save_ = nullptr;
  QPointer<QWidget> effectsSheet_;
  WebcamEffectsView* effectsEditor_ = nullptr;
  // The dialogs on screen, so that a flag raised once shows one dialog.
  std::vector<ProfileSettingsModel::Field> presenting_;
};

}  // namespace halcyte
