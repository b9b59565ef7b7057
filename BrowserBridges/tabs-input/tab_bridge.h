#pragma once

// The host end of the guest's tab agent channel (virtio-socket port 5810).
// The agent connects and reports the browser's tabs and shortcut keys as
// JSON lines; the bridge keeps the tab list, publishes the tabs of its
// browser window, writes the chrome's commands back as JSON lines, and waits
// for the replies of requests (printing, bookmarks, history, suggestions,
// certificates).
//
// A root bridge owns the listener and the one agent connection (the newest
// replaces the last). A child bridge serves a further window of a VM whose
// one browser shows several: it shares its root's connection and tab list,
// sees only its window's tabs and stamps its commands with its window id.
//
// Threads: the connection is read on the bridge's strand ("io.halcyte.tabs"),
// where lines are cut and parsed (tab reports straight into records); what
// each read yields is handed to the main sequence, where every table, list
// and callback lives. Construct, call and destroy bridges on the main
// sequence; callbacks run there, synchronously.
// Writes go through the connection's bounded outgoing buffer and never
// block; a guest that stops reading is dropped.
//
// Owners stop a bridge before releasing it. Destroying a root detaches its
// children and answers its waiting requests with empty results; destroying
// a child removes it from its root. No callback runs during destruction.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "BrowserBridges/tabs-input/tab_agent_line.h"
#include "BrowserBridges/tabs-input/tab_agent_replies.h"
#include "BrowserBridges/tabs-input/tab_channel_protocol.h"
#include "BrowserBridges/tabs-input/tab_info.h"
#include "Platform/core/main_executor.h"
#include "Platform/core/task.h"
#include "Platform/core/worker_pool.h"
#include "Platform/vm/socket_device.h"
#include "SandboxEngine/bridges/listening_bridge.h"

namespace halcyte {

class TabBridge {
 public:
  using HistoryEntry = tab_agent::HistoryEntry;
  using HistoryLists = tab_agent::HistoryLists;
  using BookmarkNode = tab_agent::BookmarkNode;
  using BookmarkTree = tab_agent::BookmarkTree;
  // A JSON object of strings and integers with at least "cmd".
  using Command = nlohmann::json;

  static constexpr VsockPort vsockPort = tab_channel::kPort;

  // A root: listens on port 5810 of `socketDevice`, which must outlive stop().
  TabBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers = WorkerPool::shared());
  // A child for guest window `windowID` on `parent` (a root or a child; a
  // child of a child belongs to that child's root). Its first list, and
  // onConnected when the root has an agent, come in a later main-sequence
  // turn, so the creator can set the callbacks first.
  TabBridge(TabBridge& parent, std::int64_t windowID);
  ~TabBridge();
  TabBridge(const TabBridge&) = delete;
  TabBridge& operator=(const TabBridge&) = delete;

  // Scopes a root to one guest window and publishes again.
  void scope(std::int64_t windowID);

  // Root: answers waiting suggestion requests with empty lists, closes the
  // connection, removes the listener, drops queued commands and publishes an
  // empty list (so every child does too). Other requests end by their
  // time-outs. Child: leaves its root and publishes an empty list; its
  // commands reach no agent afterwards.
  void stop();

  const std::vector<TabInfo>& tabs() const { return publishesAllTabs() ? allTabs_ : tabs_; }
  // The first published tab whose `active` is set.
  std::optional<TabInfo> activeTab() const;
  std::optional<std::int64_t> windowID() const { return windowID_; }
  // An agent is connected (to the root of a child).
  bool isConnected() const;

  // Every published list, also an unchanged one.
  std::function<void(const std::vector<TabInfo>& tabs)> onTabsChanged;
  // An agent connection was adopted (root first, then each child).
  std::function<void()> onConnected;
  // Root: chooses when a command for guest window `windowID` is written;
  // `proceed` writes it (and does nothing once the bridge is gone).
  std::function<void(std::int64_t windowID, std::function<void()> proceed)> commandGate;
  // A browser shortcut key for this bridge's window.
  std::function<void(const std::string& key)> onShortcut;
  // Just before a command leaves the bridge (a child: before it is handed
  // to the root).
  std::function<void()> onWillSend;

  // Commands: each returns at once; none waits for an answer.
  void activate(const std::string& id);
  void close(const std::string& id);
  void closeActive();
  void newTab(const std::string& url);
  void navigate(const std::string& id, const std::string& url);
  void reload(const std::string& id);
  void back(const std::string& id);
  void forward(const std::string& id);
  void sendChord(const std::string& chord);
  void parkMouse();

  // Requests: never fail; the empty result stands for every failure (a
  // time-out, a payload that does not decode). A child asks its root. The
  // caller keeps the bridge alive while it waits.
  Task<std::optional<std::string>> printTab(std::string id);  // PDF bytes
  Task<std::optional<BookmarkTree>> fetchBookmarks();
  Task<std::optional<HistoryLists>> fetchHistory();
  // At most 8 entries; empty at once without an agent, for an empty query or
  // one over 512 bytes, or while 32 suggestion requests wait. Written
  // directly: no window id, no gate, never queued.
  Task<std::vector<HistoryEntry>> historySuggestions(std::string query);
  // DER certificates of the chain the guest saw for `origin`.
  Task<std::vector<std::string>> fetchCertificate(std::string origin);

  // `title` when at most 100 characters, else its first 99 and "…".
  static std::string truncatedMenuTitle(std::string_view title);

 private:
  template <class T>
  struct Waiting {
    std::function<void(T)> complete;
    MainExecutor::TimerId timer = 0;
  };
  struct WaitingSuggestion {
    std::string query;
    std::function<void(std::vector<HistoryEntry>)> complete;
    MainExecutor::TimerId timer = 0;
  };
  template <class T>
  using Table = std::map<std::string, Waiting<T>>;

  using Anchor = std::shared_ptr<TabBridge*>;
  static TabBridge* lock(const std::weak_ptr<TabBridge*>& anchor);

  bool isRoot() const { return listener_ != nullptr; }
  // An unscoped root publishes its whole list, without a copy.
  bool publishesAllTabs() const { return isRoot() && !windowID_; }
  TabBridge& root() { return transportParent_ ? *transportParent_ : *this; }

  void handleConnected(int descriptor);
  void handleEnded(GuestConnection::Ending ending);
  void handleLines(tab_agent::LineBatch batch);
  void handleLine(const nlohmann::json& line);
  void handleUpsert(const tab_agent::UpsertReport& report, std::string_view texts);
  void handleRemove(const nlohmann::json& line);
  void handleFavicon(const nlohmann::json& line);
  void handleShortcut(const nlohmann::json& line);
  void handlePDF(const nlohmann::json& line);
  void handleBookmarks(const nlohmann::json& line);
  void handleHistory(const nlohmann::json& line);
  void handleSuggestions(const nlohmann::json& line);
  void handleCertificate(const nlohmann::json& line);

  void send(Command command);
  void writeCommand(Command command);
  void publishTabs();
  void assignTabs(std::vector<TabInfo> tabs);
  std::vector<TabInfo> tabsOfWindow(std::optional<std::int64_t> windowID) const;

  template <class T>
  Task<T> awaitReply(Table<T> TabBridge::*table, Command command, MainExecutor::Duration timeout, T empty);
  template <class T>
  void expire(Table<T> TabBridge::*table, const std::string& requestID, T empty);
  template <class T>
  std::optional<std::function<void(T)>> takeWaiting(Table<T> TabBridge::*table, const nlohmann::json& line);
  void answerWaitingWithEmpty();

  MainExecutor* executor_;
  TabBridge* transportParent_ = nullptr;  // a child's root; none for a root
  std::vector<TabBridge*> scopedChildren_;  // root only, in order of creation
  std::vector<TabInfo> allTabs_;            // root only
  std::optional<std::int64_t> windowID_;
  std::vector<Command> queuedCommands_;     // root only
  std::vector<TabInfo> tabs_;
  bool stopped_ = false;

  Table<std::optional<std::string>> pendingPrintRequests_;
  Table<std::optional<BookmarkTree>> pendingBookmarkRequests_;
  std::map<std::string, WaitingSuggestion> pendingSuggestions_;
  Table<std::optional<HistoryLists>> pendingHistoryRequests_;
  Table<std::vector<std::string>> pendingCertRequests_;

  Anchor anchor_;  // closures hold it weakly; reset first in the destructor
  std::unique_ptr<ListeningBridge> listener_;  // root only; last, so it stops first
};

}  // namespace halcyte
