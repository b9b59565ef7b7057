#pragma once

// A plain editor with the profile settings editor's inputs, until that editor
// lands: the name and comments, the read-only state, Save and Cancel (or
// Close). Return saves, Escape cancels.

#include <QWidget>

#include "halcyte/profile-settings/profile_settings_inputs.h"

class QLineEdit;

namespace halcyte {

class StandInProfileSettingsView final : public QWidget {
 public:
  explicit StandInProfileSettingsView(ProfileSettingsInputs inputs);

  static std::unique_ptr<QWidget> make(ProfileSettingsInputs inputs);

 private:
  void edited();
  Profile currentDraft() const;

  ProfileSettingsInputs inputs_;
  QLineEdit* name_ = nullptr;
  QLineEdit* comments_ = nullptr;
  bool reportedEdit_ = false;
};

}  // namespace halcyte
