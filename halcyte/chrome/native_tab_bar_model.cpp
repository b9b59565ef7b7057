#include "halcyte/chrome/native_tab_bar_model.h"

#include <algorithm>

#include "Platform/http/url.h"

namespace halcyte {

NativeTabBarModel::NativeTabBarModel(MainExecutor& executor)
    : executor_(executor), anchor_(std::make_shared<NativeTabBarModel*>(this)) {}

NativeTabBarModel::~NativeTabBarModel() {
  anchor_.reset();
  for (auto id : navigationChecks_) executor_.cancelTimer(id);
}

NativeTabBarModel::ObserverID NativeTabBarModel::addObserver(Observer observer) {
  ObserverID id = nextObserverID_++;
  observers_.emplace(id, std::move(observer));
  return id;
}

void NativeTabBarModel::removeObserver(ObserverID id) { observers_.erase(id); }

void NativeTabBarModel::notify(Property property) {
  // Observers may add or remove observers: walk the ids present now and
  // skip any removed meanwhile.
  std::vector<ObserverID> ids;
  ids.reserve(observers_.size());
  for (const auto& entry : observers_) ids.push_back(entry.first);
  for (ObserverID id : ids) {
    auto it = observers_.find(id);
    if (it == observers_.end()) continue;
    Observer observer = it->second;  // the observer may remove itself
    observer(property);
  }
}

void NativeTabBarModel::setLiquidTabsEnabled(bool value) { assign(liquidTabsEnabled_, std::move(value), Property::liquidTabsEnabled); }
void NativeTabBarModel::setTearingTabID(std::optional<std::string> value) { assign(tearingTabID_, std::move(value), Property::tearingTabID); }
void NativeTabBarModel::setOnDetach(DetachCallback value) {
  onDetach_ = std::move(value);
  notify(Property::onDetach);
}
void NativeTabBarModel::setDragPreview(DragPreview value) {
  dragPreview_ = std::move(value);
  notify(Property::dragPreview);
}
void NativeTabBarModel::setArmedTabID(std::optional<std::string> value) { armedTabID_ = std::move(value); }
void NativeTabBarModel::setPendingAddress(std::string value) { assign(pendingAddress_, std::move(value), Property::pendingAddress); }
void NativeTabBarModel::setEditingAddress(bool value) { assign(editingAddress_, std::move(value), Property::editingAddress); }
void NativeTabBarModel::setPendingFocusOnActiveChange(bool value) { assign(pendingFocusOnActiveChange_, std::move(value), Property::pendingFocusOnActiveChange); }
void NativeTabBarModel::setAddressField(std::weak_ptr<AddressFieldHandle> value) { addressField_ = std::move(value); }
void NativeTabBarModel::setOnActivate(TabAction value) {
  onActivate_ = std::move(value);
  notify(Property::onActivate);
}
void NativeTabBarModel::setFetchCertificate(CertificateFetch value) {
  fetchCertificate_ = std::move(value);
  notify(Property::fetchCertificate);
}
void NativeTabBarModel::setFetchHistorySuggestions(SuggestionFetch value) {
  fetchHistorySuggestions_ = std::move(value);
  notify(Property::fetchHistorySuggestions);
}
void NativeTabBarModel::setOnClose(TabAction value) {
  onClose_ = std::move(value);
  notify(Property::onClose);
}
void NativeTabBarModel::setOnNewTab(Action value) {
  onNewTab_ = std::move(value);
  notify(Property::onNewTab);
}
void NativeTabBarModel::setOnWillFocusAddressField(Action value) { onWillFocusAddressField_ = std::move(value); }
void NativeTabBarModel::setOnNavigate(NavigateAction value) {
  onNavigate_ = std::move(value);
  notify(Property::onNavigate);
}
void NativeTabBarModel::setOnReload(TabAction value) {
  onReload_ = std::move(value);
  notify(Property::onReload);
}
void NativeTabBarModel::setOnBack(TabAction value) {
  onBack_ = std::move(value);
  notify(Property::onBack);
}
void NativeTabBarModel::setOnForward(TabAction value) {
  onForward_ = std::move(value);
  notify(Property::onForward);
}
void NativeTabBarModel::setProfileName(std::optional<std::string> value) { assign(profileName_, std::move(value), Property::profileName); }
void NativeTabBarModel::setProfileID(std::optional<UUID> value) { assign(profileID_, std::move(value), Property::profileID); }
void NativeTabBarModel::setProfileColor(std::optional<ProfileColor> value) { assign(profileColor_, std::move(value), Property::profileColor); }
void NativeTabBarModel::setProfileIsManaged(bool value) { assign(profileIsManaged_, std::move(value), Property::profileIsManaged); }
void NativeTabBarModel::setProfileVersion(int value) { assign(profileVersion_, std::move(value), Property::profileVersion); }
void NativeTabBarModel::setOnOpenDifferentProfile(Action value) {
  onOpenDifferentProfile_ = std::move(value);
  notify(Property::onOpenDifferentProfile);
}
void NativeTabBarModel::setOnManageProfiles(Action value) {
  onManageProfiles_ = std::move(value);
  notify(Property::onManageProfiles);
}
void NativeTabBarModel::setOnEditProfile(Action value) {
  onEditProfile_ = std::move(value);
  notify(Property::onEditProfile);
}
void NativeTabBarModel::setOnDeleteProfile(Action value) {
  onDeleteProfile_ = std::move(value);
  notify(Property::onDeleteProfile);
}

// MARK: - Derived values

std::optional<TabInfo> NativeTabBarModel::activeTab() const {
  for (const auto& tab : tabs_) {
    if (tab.active) return tab;
  }
  return std::nullopt;
}

bool NativeTabBarModel::isNewTabURL(std::string_view url) {
  return url.empty() || url == "about:blank" || url.starts_with("chrome://newtab") ||
         url.starts_with("chrome://new-tab-page");
}

std::string NativeTabBarModel::displayValue(const std::optional<TabInfo>& tab) {
  if (!tab || isNewTabURL(tab->url)) return "";
  auto parts = parseURLComponents(tab->url);
  if (!parts || parts->host.empty()) return tab->url;
  std::string shown = parts->host;
  if (!parts->path.empty() && parts->path != "/") shown += parts->path;
  if (parts->query && !parts->query->empty()) shown += "?" + *parts->query;
  if (parts->fragment && !parts->fragment->empty()) shown += "#" + *parts->fragment;
  return shown;
}

// MARK: - Drafts

void NativeTabBarModel::insertDraft(const std::string& tabID, std::string draft) {
  drafts_[tabID] = std::move(draft);
  notify(Property::drafts);
}

void NativeTabBarModel::eraseDraft(const std::string& tabID) {
  drafts_.erase(tabID);
  notify(Property::drafts);
}

void NativeTabBarModel::keepDraftOfTabLeft(const TabInfo& left) {
  if (pendingAddress_.empty() || pendingAddress_ == left.url || pendingAddress_ == displayValue(left)) return;
  insertDraft(left.id, pendingAddress_);
}

std::optional<std::string> NativeTabBarModel::addressDraft(const std::string& tabID) const {
  auto active = activeTab();
  auto stored = drafts_.find(tabID);
  if (!active || active->id != tabID) {
    if (stored == drafts_.end()) return std::nullopt;
    return stored->second;
  }
  if (!editingAddress_ && stored == drafts_.end()) return std::nullopt;
  if (pendingAddress_.empty() || pendingAddress_ == displayValue(active) || pendingAddress_ == active->url)
    return std::nullopt;
  return pendingAddress_;
}

void NativeTabBarModel::adoptAddressDraft(const std::string& draft, const std::string& tabID) {
  insertDraft(tabID, draft);
  bool listed = std::any_of(tabs_.begin(), tabs_.end(), [&](const TabInfo& tab) { return tab.id == tabID; });
  if (!listed) awaitedDraftIDs_.insert(tabID);
  auto active = activeTab();
  if (active && active->id == tabID) setPendingAddress(draft);
}

// MARK: - Tab updates

void NativeTabBarModel::setTabs(const std::vector<TabInfo>& reported) {
  const bool wasEditing = editingAddress_;
  std::optional<TabInfo> previous = activeTab();

  // Active-tab repair: keep the previously active tab when the guest marked
  // none, else take the first. Worked out on the report in place, so that an
  // unchanged report is compared without a copy.
  std::optional<std::size_t> repaired;
  bool anyActive = std::any_of(reported.begin(), reported.end(), [](const TabInfo& tab) { return tab.active; });
  if (!anyActive && !reported.empty()) {
    repaired = 0;
    if (previous) {
      for (std::size_t i = 0; i < reported.size(); ++i) {
        if (reported[i].id == previous->id) {
          repaired = i;
          break;
        }
      }
    }
  }
  auto listed = [&](const std::string& id) {
    return std::any_of(reported.begin(), reported.end(), [&](const TabInfo& tab) { return tab.id == id; });
  };

  for (const auto& tab : reported) awaitedDraftIDs_.erase(tab.id);
  if (!drafts_.empty()) {
    std::map<std::string, std::string> kept;
    for (const auto& [id, draft] : drafts_) {
      if (listed(id) || awaitedDraftIDs_.count(id)) kept.emplace(id, draft);
    }
    assign(drafts_, std::move(kept), Property::drafts);
  }

  bool same = reported.size() == tabs_.size();
  for (std::size_t i = 0; same && i < reported.size(); ++i) {
    if (repaired == i) {
      TabInfo marked = reported[i];
      marked.active = true;
      same = marked == tabs_[i];
    } else {
      same = reported[i] == tabs_[i];
    }
  }
  if (!same) {
    tabs_ = reported;  // element-wise: the strings reuse their storage
    if (repaired) tabs_[*repaired].active = true;
    notify(Property::tabs);
  }

  if (navigatingTabID_) {
    auto tab = std::find_if(tabs_.begin(), tabs_.end(), [&](const TabInfo& t) { return t.id == *navigatingTabID_; });
    if (tab == tabs_.end() || !navigatingFromURL_ || tab->url != *navigatingFromURL_) setNavigating({}, {});
  }

  const std::optional<TabInfo> now = activeTab();
  if (armedTabID_ && (!now || now->id != *armedTabID_)) armedTabID_.reset();

  bool activeChanged = previous.has_value() != now.has_value() || (previous && now && previous->id != now->id);
  if (activeChanged) {
    // A tab the report no longer lists keeps no draft: no draft outlives a
    // report unless its tab is listed or awaited.
    if (previous && listed(previous->id)) keepDraftOfTabLeft(*previous);
    if (now) {
      if (auto draft = drafts_.find(now->id); draft != drafts_.end()) {
        setPendingAddress(draft->second);
        return;
      }
    }
    setPendingAddress(displayValue(now));
    return;
  }
  if (now && previous && now->url != previous->url) {
    eraseDraft(now->id);
    if (!wasEditing) setPendingAddress(displayValue(now));
    return;
  }
  if (!wasEditing && pendingAddress_.empty()) setPendingAddress(displayValue(now));
}

void NativeTabBarModel::markActiveLocally(const std::string& tabID) {
  const std::optional<TabInfo> previous = activeTab();
  if (previous && previous->id != tabID) keepDraftOfTabLeft(*previous);
  std::vector<TabInfo> marked = tabs_;
  for (auto& tab : marked) tab.active = tab.id == tabID;
  assignTabs(std::move(marked));
  if (armedTabID_ != tabID) armedTabID_.reset();
  if (previous && previous->id == tabID) return;
  if (auto draft = drafts_.find(tabID); draft != drafts_.end()) {
    setPendingAddress(draft->second);
    return;
  }
  setPendingAddress(displayValue(activeTab()));
}

// MARK: - Navigating

void NativeTabBarModel::setNavigating(std::optional<std::string> tabID, std::optional<std::string> fromURL) {
  navigatingFromURL_ = std::move(fromURL);
  assign(navigatingTabID_, std::move(tabID), Property::navigatingTabID);
}

void NativeTabBarModel::beginNavigating(const std::string& tabID) {
  std::optional<std::string> fromURL;
  for (const auto& tab : tabs_) {
    if (tab.id == tabID) {
      fromURL = tab.url;
      break;
    }
  }
  setNavigating(tabID, std::move(fromURL));
  // Never cancelled: a second navigation of the same tab keeps the first
  // deadline, and a check left from another tab finds a different id.
  auto timer = std::make_shared<MainExecutor::TimerId>(0);
  *timer = executor_.startTimer(kNavigationTimeout, [anchor = std::weak_ptr<NativeTabBarModel*>(anchor_), tabID,
                                                     timer] {
    auto held = anchor.lock();
    if (!held) return;
    NativeTabBarModel& model = **held;
    model.navigationChecks_.erase(*timer);
    if (model.navigatingTabID_ == tabID) model.setNavigating({}, {});
  });
  navigationChecks_.insert(*timer);
}

}  // namespace halcyte
