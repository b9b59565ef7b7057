/*
 * Keeps the filter state over one fixed recording and derives the snapshot the views read. A
 * filter setter that changes something goes through filtersChanged, which rebuilds the snapshot,
 * then calls the host, then the observers, so both find the new list in place. Selection takes its
 * own path and leaves the list alone. URLs are folded for searching at construction, bodies at the
 * first body search. Snapshot pointers refer into the shared recording, which this object keeps
 * alive and does not modify.
 */
#include "halcyte/trace-viewer/trace_view_model.h"

#include <algorithm>

#include "halcyte/trace-viewer/folded_text.h"

namespace halcyte {

// host_ is declared before events_, so it is already built when its pointer is copied here.
TraceViewModel::TraceViewModel(Host host) : host_(std::move(host)), events_(host_.events) {
  // A missing recording becomes an empty one, so the rest of the class can dereference events_
  // without a check. The line after it gives the host copy the same pointer.
  if (!events_) events_ = std::make_shared<const std::vector<TraceEvent>>();
  host_.events = events_;
  // The set drops duplicates and sorts, which gives tabIds_ its ascending order.
  std::set<std::int64_t> tabs;
  foldedURLs_.reserve(events_->size());
  for (const TraceEvent& event : *events_) {
    if (event.tabId) tabs.insert(*event.tabId);
    foldedURLs_.push_back(foldedForSearch(event.url));
  }
  tabIds_.assign(tabs.begin(), tabs.end());
  recomputeFiltered();
}

TraceViewModel::~TraceViewModel() = default;

void TraceViewModel::addObserver(std::function<void(Change)> observer) { observers_.push_back(std::move(observer)); }

void TraceViewModel::setSearchText(std::string text) {
  if (text == searchText_) return;
  searchText_ = std::move(text);
  filtersChanged(1);
}

void TraceViewModel::setBodySearchText(std::string text) {
  if (text == bodySearchText_) return;
  bodySearchText_ = std::move(text);
  filtersChanged(1);
}

void TraceViewModel::toggleMethodFilter(MethodFilter filter) {
  // erase returns how many entries it removed; zero means the chip was off, so it is switched on.
  if (!methods_.erase(filter)) methods_.insert(filter);
  filtersChanged(1);
}

void TraceViewModel::toggleStatusFilter(StatusFilter filter) {
  if (!statuses_.erase(filter)) statuses_.insert(filter);
  filtersChanged(1);
}

void TraceViewModel::toggleHostname(const std::string& hostname) {
  if (!hostnames_.erase(hostname)) hostnames_.insert(hostname);
  filtersChanged(1);
}

void TraceViewModel::clearHostnames() {
  if (hostnames_.empty()) return;
  hostnames_.clear();
  filtersChanged(1);
}

void TraceViewModel::pickTab(std::int64_t tabId) {
  // Compares with the current choice first: picking 3 while 3 is chosen clears it, picking 5
  // replaces it.
  tabId_ = tabId_ == tabId ? std::nullopt : std::optional<std::int64_t>(tabId);
  filtersChanged(0);  // the tab choice stays local to the viewer
}

void TraceViewModel::clearTab() {
  if (!tabId_) return;
  tabId_.reset();
  filtersChanged(0);
}

void TraceViewModel::setTimeFromText(std::string text) {
  if (text == timeFromText_) return;
  timeFromText_ = std::move(text);
  filtersChanged(1);
}

void TraceViewModel::setTimeToText(std::string text) {
  if (text == timeToText_) return;
  timeToText_ = std::move(text);
  filtersChanged(1);
}

void TraceViewModel::setShowBodySearch(bool show) {
  if (show == showBodySearch_) return;
  showBodySearch_ = show;
  // Visibility is announced before the text is emptied. If there was text, observers then get a
  // second notification, for the filters, and the host one description; if not, the setter returns
  // early.
  notify(Change::bodySearchVisibility);
  if (!show) setBodySearchText("");
}

void TraceViewModel::reset() {
  // Each non-empty filter adds one, however many chips or hosts it holds. The host gets that many
  // calls, all describing the cleared state. With only a tab chosen the count is zero, but the
  // list is still rebuilt.
  int described = !searchText_.empty() + !bodySearchText_.empty() + !methods_.empty() + !statuses_.empty() +
                  !hostnames_.empty() + !timeFromText_.empty() + !timeToText_.empty();
  if (described == 0 && !tabId_) return;
  searchText_.clear();
  bodySearchText_.clear();
  methods_.clear();
  statuses_.clear();
  hostnames_.clear();
  tabId_.reset();
  timeFromText_.clear();
  timeToText_.clear();
  filtersChanged(described);
}

void TraceViewModel::setSelectedEventID(std::optional<std::string> id) {
  if (id == selectedEventID_) return;
  selectedEventID_ = std::move(id);
  recomputeSelection();
  notify(Change::selection);
}

void TraceViewModel::setDetailTab(DetailTab tab) {
  if (tab == detailTab_) return;
  detailTab_ = tab;
  notify(Change::detailTab);
}

// Empty texts and unreadable time bounds are left unset. Typed times count from the first event of
// the recording, so "1.5" with a first timestamp of 1000 becomes 1001.5; an empty recording has no
// origin and gets no bounds.
TraceFilter TraceViewModel::filterDescription() const {
  TraceFilter filter;
  if (!searchText_.empty()) filter.searchText = searchText_;
  filter.hostnames = hostnames_;
  for (MethodFilter method : methods_) filter.methods.insert(std::string(rawValue(method)));
  for (StatusFilter status : statuses_) filter.statusCategories.insert(rawValue(status));
  if (!bodySearchText_.empty()) filter.bodyContent = bodySearchText_;
  if (!events_->empty()) {
    double origin = events_->front().timestamp;
    if (auto from = parseTimeText(timeFromText_)) filter.timeStart = origin + *from;
    if (auto to = parseTimeText(timeToText_)) filter.timeEnd = origin + *to;
  }
  return filter;
}

void TraceViewModel::notifyFilterChanged() {
  if (host_.onFilterChanged) host_.onFilterChanged(filterDescription());
}

void TraceViewModel::filtersChanged(int describedEdits) {
  // Must come first, since the host and the observers may read the snapshot when called.
  recomputeFiltered();
  for (int i = 0; i < describedEdits; ++i) notifyFilterChanged();
  notify(Change::filters);
}

void TraceViewModel::notify(Change change) {
  // An observer may add observers; walk by index.
  for (std::size_t i = 0; i < observers_.size(); ++i) observers_[i](change);
}

void TraceViewModel::foldBodies() {
  // The recording does not change, so one pass serves every later body search.
  if (bodiesFolded_) return;
  bodiesFolded_ = true;
  auto fold = [](const std::optional<std::string>& body, std::vector<std::string>& folded, std::vector<bool>& ascii) {
    // An absent body is marked plain and still gets an entry, which keeps these vectors aligned
    // with the event indexes.
    bool plain = !body || isASCII(*body);
    ascii.push_back(plain);
    folded.push_back(plain ? std::string() : foldedForSearch(*body));
  };
  for (const TraceEvent& event : *events_) {
    fold(event.postData, foldedPostData_, asciiPostData_);
    fold(event.responseBody, foldedResponseBodies_, asciiResponseBodies_);
  }
}

bool TraceViewModel::bodyContains(std::size_t index, const std::string& foldedQuery) const {
  // An empty text cannot contain a non-empty one, so an absent body fails like an empty one.
  const TraceEvent& event = (*events_)[index];
  auto contains = [&](const std::optional<std::string>& body, const std::vector<std::string>& folded,
                      const std::vector<bool>& ascii) {
    if (!body) return false;
    // The query is folded for both branches; the ASCII branch needs no folded copy of the body.
    return ascii[index] ? containsIgnoringASCIICase(*body, foldedQuery) : containsFolded(folded[index], foldedQuery);
  };
  return contains(event.responseBody, foldedResponseBodies_, asciiResponseBodies_) ||
         contains(event.postData, foldedPostData_, asciiPostData_);
}

void TraceViewModel::recomputeFiltered() {
  // Queries are folded once per pass, not once per event.
  std::string url = searchText_.empty() ? std::string() : foldedForSearch(searchText_);
  std::string body;
  if (!bodySearchText_.empty()) {
    foldBodies();
    body = foldedForSearch(bodySearchText_);
  }
  std::optional<double> from, to;
  if (!events_->empty()) {
    double origin = events_->front().timestamp;
    if (auto value = parseTimeText(timeFromText_)) from = origin + *value;
    if (auto value = parseTimeText(timeToText_)) to = origin + *value;
  }

  Snapshot next;
  const std::vector<TraceEvent>& events = *events_;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const TraceEvent& event = events[i];
    // Filters of different kinds must all pass, while within the chips or hosts one match is
    // enough. An event without a tab is hidden as soon as a tab is chosen.
    if (tabId_ && event.tabId != tabId_) continue;
    if (!searchText_.empty() && !containsFolded(foldedURLs_[i], url)) continue;
    if (!bodySearchText_.empty() && !bodyContains(i, body)) continue;
    if (!methods_.empty() &&
        std::none_of(methods_.begin(), methods_.end(), [&](MethodFilter m) { return matches(m, event.method); })) {
      continue;
    }
    if (!statuses_.empty() &&
        std::none_of(statuses_.begin(), statuses_.end(), [&](StatusFilter s) { return matches(s, event); })) {
      continue;
    }
    // Only the captured host name counts here; the host in the URL is not consulted.
    if (!hostnames_.empty() && (!event.hostname || !hostnames_.count(*event.hostname))) continue;
    // Both ends are inclusive. The negated form also drops a timestamp that is not a number, since
    // such a comparison is false.
    if (from && !(event.timestamp >= *from)) continue;
    if (to && !(event.timestamp <= *to)) continue;
    next.filteredEvents.push_back(&event);
  }

  // With nothing shown the range keeps its default of 0 to 1.
  if (!next.filteredEvents.empty()) {
    double start = next.filteredEvents.front()->timestamp;
    double end = start;
    for (const TraceEvent* event : next.filteredEvents) {
      // A long early event can end after the last one starts, so every end is compared, not just
      // the last.
      end = std::max({end, event->timestamp, event->timestamp + event->duration.value_or(0)});
    }
    // Keeps the range longer than zero for a lone event without duration: 1002 becomes 1002 to
    // 1003.
    if (!(end > start)) end = start + 1;
    next.timeRange = {start, end};
  }
  // Tests the typed texts, not the parsed bounds, so "abc" as a start time counts as active though
  // it hides nothing.
  next.hasActiveFilters = !searchText_.empty() || !bodySearchText_.empty() || !methods_.empty() ||
                          !statuses_.empty() || !hostnames_.empty() || tabId_ || !timeFromText_.empty() ||
                          !timeToText_.empty();
  // Filtering must not lose the selection, which may point to an event now hidden.
  next.selectedEvent = snapshot_.selectedEvent;
  snapshot_ = std::move(next);
}

void TraceViewModel::recomputeSelection() {
  snapshot_.selectedEvent = nullptr;
  if (!selectedEventID_) return;
  // Searches the whole recording, not the filtered list; the first event wins if ids repeat, and
  // an unknown id leaves null.
  for (const TraceEvent& event : *events_) {
    if (event.id == *selectedEventID_) {
      snapshot_.selectedEvent = &event;
      return;
    }
  }
}

}  // namespace halcyte
