#pragma once

// The observable state of one window's native title-bar chrome: the guest's
// tabs as last reported, the address field's text and the per-tab address
// drafts, the navigating state behind the loading bar, click arming, the
// tear-off state, the window's profile, and the callbacks through which the
// chrome asks the session to act. Plain C++: the chrome's views observe it
// and re-render on the properties they read.
//
// Change rule: assigning a property with value equality notifies only when
// the value differs; assigning a callback always notifies; inserting into or
// removing a draft by key always notifies. An unchanged tab report therefore
// notifies nothing. Plain (unobserved) state: armedTabID, addressField,
// onWillFocusAddressField.
//
// The model decides which tab is active when the guest's report is
// ambiguous, what the address field shows after each switch or update, when
// a tab counts as navigating (until its URL changes, it disappears, or 6 s
// pass), and how a typed, unsent address follows its tab, into a new window
// too.
//
// Main sequence only: construct, call and destroy it there. Observers are
// called synchronously, in the order they were added; they may add or
// remove observers.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "BrowserBridges/tabs-input/tab_info.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/vmconfig/profile_enums.h"
#include "halcyte/chrome/address_field_handle.h"
#include "halcyte/chrome/bgra_image.h"

namespace halcyte {

class NativeTabBarModel {
 public:
  // The observed properties, named as the model's members.
  enum class Property {
    tabs,
    liquidTabsEnabled,
    tearingTabID,
    onDetach,
    dragPreview,
    pendingAddress,
    editingAddress,
    navigatingTabID,
    drafts,
    pendingFocusOnActiveChange,
    onActivate,
    fetchCertificate,
    fetchHistorySuggestions,
    onClose,
    onNewTab,
    onNavigate,
    onReload,
    onBack,
    onForward,
    profileName,
    profileID,
    profileColor,
    profileIsManaged,
    profileVersion,
    onOpenDifferentProfile,
    onManageProfiles,
    onEditProfile,
    onDeleteProfile,
  };

  struct ScreenPoint {
    double x = 0;
    double y = 0;
  };

  using Action = std::function<void()>;
  using TabAction = std::function<void(const std::string& tabID)>;
  using NavigateAction = std::function<void(const std::string& text)>;  // the raw submitted text
  using DetachCallback = std::function<void(const std::string& tabID, ScreenPoint point)>;
  // A snapshot of the window's guest display for the tear-off preview.
  using DragPreview = std::function<std::optional<BGRAImage>()>;
  // The DER chain the guest saw for an origin; empty when unavailable.
  using CertificateFetch = std::function<Task<std::vector<std::string>>(std::string origin)>;
  using SuggestionFetch = std::function<Task<std::vector<TabBridge::HistoryEntry>>(std::string query)>;

  using Observer = std::function<void(Property changed)>;
  using ObserverID = std::uint64_t;

  // How long a submitted navigation shows as under way without a report.
  static constexpr std::chrono::milliseconds kNavigationTimeout{6000};

  explicit NativeTabBarModel(MainExecutor& executor);
  ~NativeTabBarModel();
  NativeTabBarModel(const NativeTabBarModel&) = delete;
  NativeTabBarModel& operator=(const NativeTabBarModel&) = delete;

  ObserverID addObserver(Observer observer);
  void removeObserver(ObserverID id);

  // MARK: Tabs and the address field

  const std::vector<TabInfo>& tabs() const { return tabs_; }
  // The first tab whose `active` is set.
  std::optional<TabInfo> activeTab() const;
  const std::optional<std::string>& navigatingTabID() const { return navigatingTabID_; }
  const std::map<std::string, std::string>& drafts() const { return drafts_; }

  // Every list the guest reports: repairs the active tab, keeps the drafts
  // of listed or awaited tabs, ends a navigation whose tab moved on, and
  // sets the address text for the (new) active tab.
  void setTabs(const std::vector<TabInfo>& tabs);
  // The user chose tab `tabID`, before the guest confirms it.
  void markActiveLocally(const std::string& tabID);
  // The unsent address typed in tab `tabID`, or none (for a torn-off tab).
  std::optional<std::string> addressDraft(const std::string& tabID) const;
  // Gives tab `tabID` the draft `draft`; kept until the tab is listed.
  void adoptAddressDraft(const std::string& draft, const std::string& tabID);
  // A navigation of tab `tabID` was submitted.
  void beginNavigating(const std::string& tabID);

  // Empty, "about:blank", or beginning "chrome://newtab" or "chrome://new-tab-page".
  static bool isNewTabURL(std::string_view url);
  // What the address field shows for `tab` when nothing is typed: host,
  // path (not a bare "/"), "?query", "#fragment"; never scheme, user,
  // password or port. Empty for no tab or a new-tab URL; the URL unchanged
  // when it does not parse or has no host.
  static std::string displayValue(const std::optional<TabInfo>& tab);

  // MARK: Chrome state, profile and callbacks

  const bool& liquidTabsEnabled() const { return liquidTabsEnabled_; }
  void setLiquidTabsEnabled(bool value);
  const std::optional<std::string>& tearingTabID() const { return tearingTabID_; }
  void setTearingTabID(std::optional<std::string> value);
  const DetachCallback& onDetach() const { return onDetach_; }
  void setOnDetach(DetachCallback value);
  const DragPreview& dragPreview() const { return dragPreview_; }
  void setDragPreview(DragPreview value);
  const std::optional<std::string>& armedTabID() const { return armedTabID_; }
  void setArmedTabID(std::optional<std::string> value);
  const std::string& pendingAddress() const { return pendingAddress_; }
  void setPendingAddress(std::string value);
  const bool& editingAddress() const { return editingAddress_; }
  void setEditingAddress(bool value);
  const bool& pendingFocusOnActiveChange() const { return pendingFocusOnActiveChange_; }
  void setPendingFocusOnActiveChange(bool value);
  const std::weak_ptr<AddressFieldHandle>& addressField() const { return addressField_; }
  void setAddressField(std::weak_ptr<AddressFieldHandle> value);
  const TabAction& onActivate() const { return onActivate_; }
  void setOnActivate(TabAction value);
  const CertificateFetch& fetchCertificate() const { return fetchCertificate_; }
  void setFetchCertificate(CertificateFetch value);
  const SuggestionFetch& fetchHistorySuggestions() const { return fetchHistorySuggestions_; }
  void setFetchHistorySuggestions(SuggestionFetch value);
  const TabAction& onClose() const { return onClose_; }
  void setOnClose(TabAction value);
  const Action& onNewTab() const { return onNewTab_; }
  void setOnNewTab(Action value);
  const Action& onWillFocusAddressField() const { return onWillFocusAddressField_; }
  void setOnWillFocusAddressField(Action value);
  const NavigateAction& onNavigate() const { return onNavigate_; }
  void setOnNavigate(NavigateAction value);
  const TabAction& onReload() const { return onReload_; }
  void setOnReload(TabAction value);
  const TabAction& onBack() const { return onBack_; }
  void setOnBack(TabAction value);
  const TabAction& onForward() const { return onForward_; }
  void setOnForward(TabAction value);
  const std::optional<std::string>& profileName() const { return profileName_; }
  void setProfileName(std::optional<std::string> value);
  const std::optional<UUID>& profileID() const { return profileID_; }
  void setProfileID(std::optional<UUID> value);
  const std::optional<ProfileColor>& profileColor() const { return profileColor_; }
  void setProfileColor(std::optional<ProfileColor> value);
  const bool& profileIsManaged() const { return profileIsManaged_; }
  void setProfileIsManaged(bool value);
  const int& profileVersion() const { return profileVersion_; }
  void setProfileVersion(int value);
  const Action& onOpenDifferentProfile() const { return onOpenDifferentProfile_; }
  void setOnOpenDifferentProfile(Action value);
  const Action& onManageProfiles() const { return onManageProfiles_; }
  void setOnManageProfiles(Action value);
  const Action& onEditProfile() const { return onEditProfile_; }
  void setOnEditProfile(Action value);
  const Action& onDeleteProfile() const { return onDeleteProfile_; }
  void setOnDeleteProfile(Action value);

 private:
  template <class T>
  void assign(T& field, T value, Property property) {
    if (field == value) return;
    field = std::move(value);
    notify(property);
  }
  void notify(Property property);
  void assignTabs(std::vector<TabInfo> tabs) { assign(tabs_, std::move(tabs), Property::tabs); }
  void insertDraft(const std::string& tabID, std::string draft);
  void eraseDraft(const std::string& tabID);
  // Files the field's text as the draft of `left`, the tab being left, when
  // it is more than the page's own address.
  void keepDraftOfTabLeft(const TabInfo& left);
  void setNavigating(std::optional<std::string> tabID, std::optional<std::string> fromURL);

  MainExecutor& executor_;
  std::vector<TabInfo> tabs_;
  std::optional<std::string> navigatingTabID_;
  std::optional<std::string> navigatingFromURL_;
  std::map<std::string, std::string> drafts_;
  std::set<std::string> awaitedDraftIDs_;
  bool liquidTabsEnabled_{false};
  std::optional<std::string> tearingTabID_{};
  DetachCallback onDetach_{};
  DragPreview dragPreview_{};
  std::optional<std::string> armedTabID_{};
  std::string pendingAddress_{};
  bool editingAddress_{false};
  bool pendingFocusOnActiveChange_{false};
  std::weak_ptr<AddressFieldHandle> addressField_{};
  TabAction onActivate_{};
  CertificateFetch fetchCertificate_{};
  SuggestionFetch fetchHistorySuggestions_{};
  TabAction onClose_{};
  Action onNewTab_{};
  Action onWillFocusAddressField_{};
  NavigateAction onNavigate_{};
  TabAction onReload_{};
  TabAction onBack_{};
  TabAction onForward_{};
  std::optional<std::string> profileName_{};
  std::optional<UUID> profileID_{};
  std::optional<ProfileColor> profileColor_{};
  bool profileIsManaged_{false};
  int profileVersion_{0};
  Action onOpenDifferentProfile_{};
  Action onManageProfiles_{};
  Action onEditProfile_{};
  Action onDeleteProfile_{};

  std::map<ObserverID, Observer> observers_;
  ObserverID nextObserverID_ = 1;
  std::set<MainExecutor::TimerId> navigationChecks_;
  std::shared_ptr<NativeTabBarModel*> anchor_;  // held weakly by the navigation checks
};

}  // namespace halcyte
