#pragma once

// The content of the "Profiles" window: a header with "New Profile", a search
// field with its clear button, the list of every profile (own and managed,
// most recently used first) with a check box, settings and Open/Show button
// per row, and a footer that ticks, clears and deletes several profiles.
// It changes nothing itself: opening, editing, creating and deleting go to
// the callbacks. Main sequence only.

#include <QWidget>
#include <functional>
#include <memory>
#include <set>

#include "halcyte/app-state/app_state.h"
#include "halcyte/profile-windows/profile_picker_model.h"

class QLabel;
class QLineEdit;
class QListView;
class QPushButton;
class QStackedWidget;
class QToolButton;

namespace halcyte {

class ProfileListModel;

class ProfilePickerView final : public QWidget {
 public:
  struct Callbacks {
    std::function<bool(const UUID&)> isUnavailable;  // true while the profile is open
    std::function<void(const UUID&)> onOpen;
    std::function<void(const UUID&)> onEdit;
    std::function<void()> onNew;
    std::function<void(const std::set<UUID>&)> onDelete;
  };

  ProfilePickerView(std::shared_ptr<AppState> state, Callbacks callbacks, QWidget* parent = nullptr);
  ~ProfilePickerView() override;

  ProfilePickerModel& model() { return *model_; }
  QLineEdit* searchField() const { return search_; }
  QToolButton* clearSearchButton() const { return clearSearch_; }
  QListView* list() const { return list_; }
  QWidget* emptyView() const { return empty_; }
  QPushButton* newProfileButton() const { return newProfile_; }
  QPushButton* selectAllButton() const { return selectAll_; }
  QPushButton* clearButton() const { return clear_; }
  QPushButton* deleteButton() const { return delete_; }
  QLabel* statusLabel() const { return status_; }

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  void refreshControls();

  Callbacks callbacks_;
  std::unique_ptr<ProfilePickerModel> model_;
  ProfileListModel* listModel_ = nullptr;
  QLineEdit* search_ = nullptr;
  QToolButton* clearSearch_ = nullptr;
  QStackedWidget* stack_ = nullptr;
  QListView* list_ = nullptr;
  QWidget* empty_ = nullptr;
  QPushButton* newProfile_ = nullptr;
  QPushButton* selectAll_ = nullptr;
  QPushButton* clear_ = nullptr;
  QPushButton* delete_ = nullptr;
  QLabel* status_ = nullptr;
};

}  // namespace halcyte
