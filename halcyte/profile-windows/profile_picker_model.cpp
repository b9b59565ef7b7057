/*
 * Keeps the profiles read from the store, the part of them that the query lets through, and a set
 * of ticked ids that outlives filtering. A new profile version runs reload, prune and the change
 * callback in that order, so the callback sees fresh rows and no ticks for deleted profiles. A new
 * query only filters the held list again.
 */
#include "halcyte/profile-windows/profile_picker_model.h"

#include <QCoreApplication>

namespace halcyte {
namespace {

// The translation context is the view's, so the texts of both classes are looked up together.
QString profilePickerModelText(const char* source) { return QCoreApplication::translate("ProfilePickerView", source); }

}  // namespace

ProfilePickerModel::ProfilePickerModel(std::shared_ptr<AppState> state, std::function<bool(const UUID&)> isUnavailable)
    : state_(std::move(state)), isUnavailable_(std::move(isUnavailable)) {
  version_ = state_->profileVersion();
  reload();
  observer_ = state_->addObserver([this](AppState::Property property) {
    if (property == AppState::Property::profileVersion) {
      if (state_->profileVersion() == version_) return;
      version_ = state_->profileVersion();
      reload();
      prune();
      changed();
    } else if (property == AppState::Property::isLaunching || property == AppState::Property::sessionCount) {
      changed();  // "open" may answer differently now
    }
  });
}

// The observer captures `this`, so it is removed before the members go.
ProfilePickerModel::~ProfilePickerModel() { state_->removeObserver(observer_); }

void ProfilePickerModel::setQuery(const QString& query) {
  if (query == query_) return;
  query_ = query;
  filter();
  changed();
}

QString ProfilePickerModel::kindText(const Row& row) {
  if (row.managed) return profilePickerModelText("Managed profile");
  if (row.persistent) return profilePickerModelText("Saved browsing data");
  return profilePickerModelText("Private session");
}

void ProfilePickerModel::setTicked(const UUID& id, bool ticked) {
  // Unticking takes any id, even one hidden by the search or opened since; ticking needs a
  // visible, deletable row.
  if (!ticked) {
    if (selection_.erase(id) > 0) changed();
    return;
  }
  for (const Row& row : visible_) {
    if (row.id == id && isDeletable(row)) {
      if (selection_.insert(id).second) changed();
      return;
    }
  }
}

void ProfilePickerModel::selectAll() {
  bool added = false;
  for (const Row& row : visible_) {
    // insert() stands left of the || so that it runs for each deletable row; the other way round,
    // the first new tick would end the adding.
    if (isDeletable(row)) added = selection_.insert(row.id).second || added;
  }
  if (added) changed();
}

bool ProfilePickerModel::canSelectAll() const {
  for (const Row& row : visible_) {
    if (isDeletable(row)) return true;
  }
  return false;
}

void ProfilePickerModel::clearSelection() {
  if (selection_.empty()) return;
  selection_.clear();
  changed();
}

QString ProfilePickerModel::statusText() const {
  if (selection_.empty()) return profilePickerModelText("Open and managed profiles cannot be deleted.");
  // Counts hidden ticks too: three ticked with one visible still reads as 3.
  return QCoreApplication::translate("ProfilePickerView", "%n selected", nullptr, int(selection_.size()));
}

void ProfilePickerModel::refresh() { changed(); }

void ProfilePickerModel::reload() {
  const ProfileManager& store = state_->profileManager();
  all_.clear();
  auto profiles = store.allProfiles();
  all_.reserve(profiles.size());
  for (const Profile& profile : profiles) {
    all_.push_back(Row{profile.id(), QString::fromStdString(profile.name), profile.color, profile.settings.persistent,
                       store.isManaged(profile.id())});
  }
  filter();
}

void ProfilePickerModel::filter() {
  visible_.clear();
  if (query_.isEmpty()) {
    visible_ = all_;
    return;
  }
  for (const Row& row : all_) {
    if (row.name.contains(query_, Qt::CaseInsensitive)) visible_.push_back(row);
  }
}

void ProfilePickerModel::prune() {
  const ProfileManager& store = state_->profileManager();
  // Asks the store and not the visible rows, so a tick hidden by the search survives.
  std::erase_if(selection_, [&](const UUID& id) {
    return !store.profile(id) || store.isManaged(id) || (isUnavailable_ && isUnavailable_(id));
  });
}

void ProfilePickerModel::changed() {
  if (onChange) onChange();
}

}  // namespace halcyte
