#pragma once

// A ChromeTabBridge that records what the session sends and answers its
// requests from values the test sets. The test plays the guest's tab agent
// by calling the callbacks the session installed (reportTabs, reportShortcut,
// connect). Children record into their root's list, each command prefixed
// with the child's window id ("@2 activate a").

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "halcyte/session/chrome_tab_bridge.h"

namespace halcyte::testing {

class FakeChromeTabBridge final : public ChromeTabBridge {
 public:
  // Shared by a root and its children.
  struct Record {
    std::vector<std::string> commands;  // "activate a", "new about:blank", "@2 close_active", ...
    int willSends = 0;
    int stops = 0;
  };

  FakeChromeTabBridge() : record_(std::make_shared<Record>()) {}

  // What the guest answers.
  std::optional<std::string> printedPDF;
  std::optional<TabBridge::BookmarkTree> bookmarks;
  std::optional<TabBridge::HistoryLists> history;
  std::vector<TabBridge::HistoryEntry> suggestions;
  std::vector<std::string> certificates;

  std::optional<std::int64_t> windowID;
  std::vector<FakeChromeTabBridge*> children;  // owned by whoever took them

  const std::vector<std::string>& commands() const { return record_->commands; }
  int willSends() const { return record_->willSends; }
  int stops() const { return record_->stops; }
  void clearCommands() { record_->commands.clear(); }

  // The guest agent's side.
  void reportTabs(const std::vector<TabInfo>& tabs) {
    if (onTabsChanged) onTabsChanged(tabs);
  }
  void reportShortcut(const std::string& name) {
    if (onShortcut) onShortcut(name);
  }
  void connect() {
    if (onConnected) onConnected();
    for (auto* child : children) child->connect();
  }

  Task<std::optional<TabBridge::BookmarkTree>> fetchBookmarks() override {
    record("get_bookmarks");
    co_return bookmarks;
  }
  Task<std::optional<TabBridge::HistoryLists>> fetchHistory() override {
    record("get_history");
    co_return history;
  }
  void navigate(const std::string& tabID, const std::string& url) override { command("navigate " + tabID + " " + url); }
  void sendChord(const std::string& chord) override { command("chord " + chord); }
  void activate(const std::string& id) override { command("activate " + id); }
  void close(const std::string& id) override { command("close " + id); }
  void closeActive() override { command("close_active"); }
  void newTab(const std::string& url) override { command("new " + url); }
  void reload(const std::string& id) override { command("reload " + id); }
  void back(const std::string& id) override { command("back " + id); }
  void forward(const std::string& id) override { command("forward " + id); }
  void parkMouse() override { command("mouse_park"); }
  Task<std::optional<std::string>> printTab(std::string id) override {
    record("print " + id);
    co_return printedPDF;
  }
  Task<std::vector<TabBridge::HistoryEntry>> historySuggestions(std::string query) override {
    record("query_history " + query);
    co_return suggestions;
  }
  Task<std::vector<std::string>> fetchCertificate(std::string origin) override {
    record("get_cert " + origin);
    co_return certificates;
  }
  std::unique_ptr<ChromeTabBridge> makeChild(std::int64_t id) override {
    auto child = std::make_unique<FakeChromeTabBridge>(record_);
    child->windowID = id;
    children.push_back(child.get());
    return child;
  }
  void stop() override { ++record_->stops; }

  explicit FakeChromeTabBridge(std::shared_ptr<Record> record) : record_(std::move(record)) {}

 private:
  void record(const std::string& line) {
    record_->commands.push_back(windowID ? "@" + std::to_string(*windowID) + " " + line : line);
  }
  // A command is announced before it leaves, as the real bridge does.
  void command(const std::string& line) {
    ++record_->willSends;
    if (onWillSend) onWillSend();
    record(line);
  }

  std::shared_ptr<Record> record_;
};

}  // namespace halcyte::testing
