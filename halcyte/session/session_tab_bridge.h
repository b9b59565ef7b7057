#pragma once

// What the menus and actions of the application ask of a window's tab
// bridge: the guest browser's bookmarks and history, a navigation of one tab
// and a key chord. A small interface so that tests answer from a fake; the
// adapter serves it from a real TabBridge.

#include <optional>
#include <string>

#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "Platform/core/task.h"

namespace halcyte {

class SessionTabBridge {
 public:
  virtual ~SessionTabBridge() = default;
  // None when the guest does not answer within 5 s.
  virtual Task<std::optional<TabBridge::BookmarkTree>> fetchBookmarks() = 0;
  virtual Task<std::optional<TabBridge::HistoryLists>> fetchHistory() = 0;
  virtual void navigate(const std::string& tabID, const std::string& url) = 0;
  virtual void sendChord(const std::string& chord) = 0;
};

// A SessionTabBridge over a TabBridge that outlives it.
class TabBridgeAdapter final : public SessionTabBridge {
 public:
  explicit TabBridgeAdapter(TabBridge& bridge) : bridge_(bridge) {}
  Task<std::optional<TabBridge::BookmarkTree>> fetchBookmarks() override { return bridge_.fetchBookmarks(); }
  Task<std::optional<TabBridge::HistoryLists>> fetchHistory() override { return bridge_.fetchHistory(); }
  void navigate(const std::string& tabID, const std::string& url) override { bridge_.navigate(tabID, url); }
  void sendChord(const std::string& chord) override { bridge_.sendChord(chord); }

 private:
  TabBridge& bridge_;
};

}  // namespace halcyte
