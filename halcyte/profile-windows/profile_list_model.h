#pragma once

// The Qt item model of the Profiles window's list: one item per visible row
// of a ProfilePickerModel, reset whenever that model changes. The row
// delegate paints from the picker model itself; the items carry the row's
// name for accessibility and its id.

#include <QAbstractListModel>
#include <vector>

#include "halcyte/profile-windows/profile_picker_model.h"

namespace halcyte {

class ProfileListModel final : public QAbstractListModel {
 public:
  static constexpr int idRole = Qt::UserRole + 1;

  explicit ProfileListModel(ProfilePickerModel& picker, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // The picker model changed: the rows are read again.
  void reset();
  const ProfilePickerModel::Row* row(const QModelIndex& index) const;
  ProfilePickerModel& picker() const { return picker_; }

 private:
  ProfilePickerModel& picker_;
  std::vector<UUID> shownIDs_;
};

}  // namespace halcyte
