/*
 * Serves a picker model's visible rows to Qt's list view by reading them through on each request,
 * so no row data is stored twice. The one thing kept here is a copy of the row ids in their order.
 * reset() compares it with the picker's present ids to choose between a repaint of the same rows
 * and a full model reset.
 */
#include "halcyte/profile-windows/profile_list_model.h"

namespace halcyte {

ProfileListModel::ProfileListModel(ProfilePickerModel& picker, QObject* parent)
    : QAbstractListModel(parent), picker_(picker) {
  for (const auto& entry : picker_.rows()) shownIDs_.push_back(entry.id);
}

int ProfileListModel::rowCount(const QModelIndex& parent) const {
  return parent.isValid() ? 0 : int(picker_.rows().size());
}

QVariant ProfileListModel::data(const QModelIndex& index, int role) const {
  const auto* entry = row(index);
  if (!entry) return {};
  switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
      return entry->name;
    case idRole:
      return QString::fromStdString(entry->id.string());
    default:
      return {};
  }
}

Qt::ItemFlags ProfileListModel::flags(const QModelIndex& index) const {
  // Rows take no clicks and no selection: only their controls act.
  return index.isValid() ? Qt::ItemIsEnabled : Qt::NoItemFlags;
}

void ProfileListModel::reset() {
  std::vector<UUID> ids;
  ids.reserve(picker_.rows().size());
  for (const auto& entry : picker_.rows()) ids.push_back(entry.id);
  // Order counts: the same ids in another order take the full reset.
  if (ids == shownIDs_) {
    // Same rows: only their looks changed, and the list keeps its scroll position.
    if (!ids.empty()) emit dataChanged(index(0), index(int(ids.size()) - 1));
    return;
  }
  beginResetModel();
  shownIDs_ = std::move(ids);
  endResetModel();
}

const ProfilePickerModel::Row* ProfileListModel::row(const QModelIndex& index) const {
  // Null for a stale index past the end of a shortened list; data() then answers with an empty
  // QVariant.
  if (!index.isValid() || index.row() < 0 || std::size_t(index.row()) >= picker_.rows().size()) return nullptr;
  return &picker_.rows()[std::size_t(index.row())];
}

}  // namespace halcyte
