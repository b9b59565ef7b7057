#pragma once

// What a session window with native chrome uses of its tab bridge: the
// guest's tab reports, shortcut keys and connections, every tab command,
// and the requests (printing, suggestions, certificates, bookmarks,
// history). An interface so that the window's bridges can be handed in by
// whoever builds them, and tests can answer from a fake
// (testing/fake_chrome_tab_bridge.h). TabBridgeLink serves it from a real
// TabBridge. Main sequence only.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "halcyte/session/session_tab_bridge.h"

namespace halcyte {

class ChromeTabBridge : public SessionTabBridge {
 public:
  // Set by the session; called on the main sequence.
  std::function<void(const std::vector<TabInfo>& tabs)> onTabsChanged;
  std::function<void(const std::string& name)> onShortcut;
  std::function<void()> onConnected;
  std::function<void()> onWillSend;

  virtual void activate(const std::string& id) = 0;
  virtual void close(const std::string& id) = 0;
  virtual void closeActive() = 0;
  virtual void newTab(const std::string& url) = 0;
  virtual void reload(const std::string& id) = 0;
  virtual void back(const std::string& id) = 0;
  virtual void forward(const std::string& id) = 0;
  virtual void parkMouse() = 0;

  // None when the guest does not answer within 30 s.
  virtual Task<std::optional<std::string>> printTab(std::string id) = 0;
  virtual Task<std::vector<TabBridge::HistoryEntry>> historySuggestions(std::string query) = 0;
  virtual Task<std::vector<std::string>> fetchCertificate(std::string origin) = 0;

  // A bridge for guest window `windowID` over this one's connection: it sees
  // and commands only that window's tabs.
  virtual std::unique_ptr<ChromeTabBridge> makeChild(std::int64_t windowID) = 0;
  virtual void stop() = 0;
};

// A ChromeTabBridge over a TabBridge it owns.
class TabBridgeLink final : public ChromeTabBridge {
 public:
  // A root tab bridge listening on `socketDevice` (which must outlive stop()).
  static std::unique_ptr<ChromeTabBridge> listening(SocketDevice& socketDevice, MainExecutor& executor);
  explicit TabBridgeLink(std::unique_ptr<TabBridge> bridge);
  ~TabBridgeLink() override;

  TabBridge& bridge() const { return *bridge_; }

  Task<std::optional<TabBridge::BookmarkTree>> fetchBookmarks() override { return bridge_->fetchBookmarks(); }
  Task<std::optional<TabBridge::HistoryLists>> fetchHistory() override { return bridge_->fetchHistory(); }
  void navigate(const std::string& tabID, const std::string& url) override { bridge_->navigate(tabID, url); }
  void sendChord(const std::string& chord) override { bridge_->sendChord(chord); }
  void activate(const std::string& id) override { bridge_->activate(id); }
  void close(const std::string& id) override { bridge_->close(id); }
  void closeActive() override { bridge_->closeActive(); }
  void newTab(const std::string& url) override { bridge_->newTab(url); }
  void reload(const std::string& id) override { bridge_->reload(id); }
  void back(const std::string& id) override { bridge_->back(id); }
  void forward(const std::string& id) override { bridge_->forward(id); }
  void parkMouse() override { bridge_->parkMouse(); }
  Task<std::optional<std::string>> printTab(std::string id) override { return bridge_->printTab(std::move(id)); }
  Task<std::vector<TabBridge::HistoryEntry>> historySuggestions(std::string query) override {
    return bridge_->historySuggestions(std::move(query));
  }
  Task<std::vector<std::string>> fetchCertificate(std::string origin) override {
    return bridge_->fetchCertificate(std::move(origin));
  }
  std::unique_ptr<ChromeTabBridge> makeChild(std::int64_t windowID) override;
  void stop() override { bridge_->stop(); }

 private:
  std::unique_ptr<TabBridge> bridge_;
};

}  // namespace halcyte
