#pragma once

// "Start a Browser Session": the brand band, the list of profiles with a
// "New Profile…" row, the network field and Cancel / Open. The picker hands
// back a LaunchChoice and does nothing else. Keyboard: the list has focus
// when the picker is shown, so Up and Down move the selection at once;
// Return opens, Escape cancels. "New Profile…" shows the new-profile form as
// a sheet (a dialog modal to this window). Main sequence only.

#include <QWidget>
#include <map>
#include <memory>

#include "halcyte/profile-windows/launch_picker_model.h"

class QDialog;
class QPushButton;
class QScrollArea;
class QVBoxLayout;

namespace halcyte {

class NetworkField;
class NewProfileForm;

class LaunchPickerView final : public QWidget {
 public:
  static constexpr int kWidth = 400;  // the least width; wider in a window widened by its menu bar

  LaunchPickerView(LaunchPickerModel::Inputs inputs, const UserDefaults& defaults, QWidget* parent = nullptr);
  ~LaunchPickerView() override;

  // The network a window of `profile` starts on (the app-wide settings from `defaults`).
  static std::string defaultNetwork(const std::optional<Profile>& profile,
                                    const std::vector<VMConfig::BridgedInterface>& interfaces,
                                    const UserDefaults& defaults = UserDefaults::standard());
  static QString symbol(const VMConfig::BridgedInterface& interface) { return LaunchPickerModel::symbol(interface); }

  LaunchPickerModel& model() { return *model_; }
  QScrollArea* profileList() const { return list_; }
  // The row of a listed profile; null for any other id.
  QWidget* profileRow(const UUID& id) const;
  QWidget* newProfileRow() const { return newProfileRow_; }
  NetworkField* networkField() const { return network_; }
  QPushButton* openButton() const { return open_; }
  QPushButton* cancelButton() const { return cancel_; }
  // The new-profile sheet while it is up.
  QDialog* sheet() const { return sheet_; }
  NewProfileForm* sheetForm() const;

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void rebuildRows();
  void modelChanged();
  void updateSheet();

  std::unique_ptr<LaunchPickerModel> model_;
  QScrollArea* list_ = nullptr;
  QWidget* rows_ = nullptr;
  QVBoxLayout* rowsLayout_ = nullptr;
  std::map<UUID, QWidget*> rowOf_;
  QWidget* newProfileRow_ = nullptr;
  std::size_t rowsBuiltFor_ = 0;
  NetworkField* network_ = nullptr;
  QPushButton* cancel_ = nullptr;
  QPushButton* open_ = nullptr;
  QDialog* sheet_ = nullptr;
};

}  // namespace halcyte
