#pragma once

// The trace viewer's state: one recording handed in by its host (held once,
// shared with the flow graph), the filters the toolbar edits, the selected
// event and the detail pane's tab. Every change is notified to the observers;
// the derived values (filtered list, time range, selected event) are computed
// once per change into a snapshot that every view reads. Plain C++, main
// thread only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "SandboxEngine/trace/trace_event.h"
#include "SandboxEngine/trace/trace_filter.h"
#include "halcyte/trace-viewer/trace_filters.h"

namespace halcyte {

struct TimeRange {
  double start = 0;
  double end = 1;
};

class TraceViewModel {
 public:
  using Events = std::shared_ptr<const std::vector<TraceEvent>>;

  // What the host hands in. Absent callbacks disable their commands.
  struct Host {
    Events events;
    std::string sessionName;
    std::vector<std::string> availableHostnames;  // in the order the hosts menu shows them
    std::function<void(const TraceFilter&)> onFilterChanged;
    std::function<void()> onExport;
    std::function<void()> onExportDB;
    std::function<void()> onClear;
    std::function<void()> onShowFlowGraph;
  };

  // Which part of the state a notification is about.
  enum class Change { filters, selection, detailTab, bodySearchVisibility };

  struct Snapshot {
    std::vector<const TraceEvent*> filteredEvents;  // in recording order
    TimeRange timeRange;
    const TraceEvent* selectedEvent = nullptr;  // from the whole recording, hidden or not
    bool hasActiveFilters = false;
  };

  explicit TraceViewModel(Host host);
  ~TraceViewModel();
  TraceViewModel(const TraceViewModel&) = delete;
  TraceViewModel& operator=(const TraceViewModel&) = delete;

  const std::vector<TraceEvent>& events() const { return *events_; }
  const Events& sharedEvents() const { return events_; }
  const Host& host() const { return host_; }
  const Snapshot& snapshot() const { return snapshot_; }
  // The distinct tab ids of the whole recording, ascending.
  const std::vector<std::int64_t>& availableTabIds() const { return tabIds_; }

  // Observers run after every change, in the order they were added.
  void addObserver(std::function<void(Change)> observer);

  const std::string& searchText() const { return searchText_; }
  const std::string& bodySearchText() const { return bodySearchText_; }
  const std::set<MethodFilter>& activeMethodFilters() const { return methods_; }
  const std::set<StatusFilter>& activeStatusFilters() const { return statuses_; }
  const std::set<std::string>& selectedHostnames() const { return hostnames_; }
  std::optional<std::int64_t> selectedTabId() const { return tabId_; }
  const std::string& timeFromText() const { return timeFromText_; }
  const std::string& timeToText() const { return timeToText_; }
  const std::optional<std::string>& selectedEventID() const { return selectedEventID_; }
  DetailTab detailTab() const { return detailTab_; }
  bool showBodySearch() const { return showBodySearch_; }

  // Setting a value equal to the current one notifies nobody.
  void setSearchText(std::string text);
  void setBodySearchText(std::string text);
  void toggleMethodFilter(MethodFilter filter);
  void toggleStatusFilter(StatusFilter filter);
  void toggleHostname(const std::string& hostname);
  void clearHostnames();
  // Picking the chosen tab again clears the choice.
  void pickTab(std::int64_t tabId);
  void clearTab();
  void setTimeFromText(std::string text);
  void setTimeToText(std::string text);
  // Hiding the body field also empties the body text.
  void setShowBodySearch(bool show);
  // The eight filters back to their start; selection, tab and body field stay.
  void reset();
  void setSelectedEventID(std::optional<std::string> id);
  void setDetailTab(DetailTab tab);

  // The filter as a store query would read it; tab and document stay local.
  TraceFilter filterDescription() const;
  // Hands filterDescription() to the host's onFilterChanged, when there is one.
  void notifyFilterChanged();

 private:
  // One filter edit: recompute, describe it to the host once, notify.
  void filtersChanged(int describedEdits);
  void recomputeFiltered();
  void recomputeSelection();
  void notify(Change change);
  void foldBodies();
  bool bodyContains(std::size_t index, const std::string& foldedQuery) const;

  Host host_;
  Events events_;
  std::vector<std::int64_t> tabIds_;
  std::vector<std::string> foldedURLs_;  // of every event, computed at opening
  // Of every event's request and response body, made at the first body
  // search: empty for an ASCII body, which is searched in place.
  std::vector<std::string> foldedPostData_, foldedResponseBodies_;
  std::vector<bool> asciiPostData_, asciiResponseBodies_;
  bool bodiesFolded_ = false;

  std::string searchText_, bodySearchText_;
  std::set<MethodFilter> methods_;
  std::set<StatusFilter> statuses_;
  std::set<std::string> hostnames_;
  std::optional<std::int64_t> tabId_;
  std::string timeFromText_, timeToText_;
  std::optional<std::string> selectedEventID_;
  DetailTab detailTab_ = DetailTab::request;
  bool showBodySearch_ = false;

  Snapshot snapshot_;
  std::vector<std::function<void(Change)>> observers_;
};

}  // namespace halcyte
