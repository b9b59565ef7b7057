#pragma once

// What the Profiles window shows and keeps: the profile list read from the
// application state (again on every profile-version change), the search
// query, the ticked profiles, and the derived rows, counts and texts. Plain
// C++ over the state; the view subscribes to `onChange`.
//
// Main sequence only. The list is re-read only when the profile version
// changes (every create, save and delete bumps it); a keystroke filters the
// list it holds. "Open" is asked of `isUnavailable` whenever it is needed,
// never remembered, so a redraw shows the current answer.

#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "halcyte/app-state/app_state.h"

namespace halcyte {

class ProfilePickerModel {
 public:
  struct Row {
    UUID id;
    QString name;  // as stored
    std::optional<ProfileColor> color;
    bool persistent = false;
    bool managed = false;
  };

  ProfilePickerModel(std::shared_ptr<AppState> state, std::function<bool(const UUID&)> isUnavailable);
  ~ProfilePickerModel();
  ProfilePickerModel(const ProfilePickerModel&) = delete;
  ProfilePickerModel& operator=(const ProfilePickerModel&) = delete;

  // Runs after every change of the rows, the selection or what "open" may answer.
  std::function<void()> onChange;

  const QString& query() const { return query_; }
  // Keeps the profiles whose name contains `query`, ignoring case; the query
  // is not trimmed, so a blank finds only names with a blank.
  void setQuery(const QString& query);

  // The visible profiles, most recently used first.
  const std::vector<Row>& rows() const { return visible_; }
  bool isOpen(const Row& row) const { return isUnavailable_ && isUnavailable_(row.id); }
  // Neither managed nor open (open is not asked of a managed profile).
  bool isDeletable(const Row& row) const { return !row.managed && !isOpen(row); }
  static QString kindText(const Row& row);

  const std::set<UUID>& selection() const { return selection_; }
  bool isTicked(const UUID& id) const { return selection_.count(id) > 0; }
  // Ticks or unticks a deletable visible profile; nothing for any other id.
  void setTicked(const UUID& id, bool ticked);
  // Adds the deletable visible profiles; ticks hidden by the search stay.
  void selectAll();
  bool canSelectAll() const;
  void clearSelection();
  // "Open and managed profiles cannot be deleted." or "%n selected".
  QString statusText() const;

  // Tells the view to redraw (what "open" answers may have changed).
  void refresh();

 private:
  void reload();
  void filter();
  void prune();
  void changed();

  std::shared_ptr<AppState> state_;
  std::function<bool(const UUID&)> isUnavailable_;
  AppState::ObserverId observer_ = 0;
  std::int64_t version_ = 0;
  QString query_;
  std::set<UUID> selection_;
  std::vector<Row> all_;
  std::vector<Row> visible_;
};

}  // namespace halcyte
