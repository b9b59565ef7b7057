/*
 * Turns the agent's stream of lines into a tab list, shares that list out among bridges, and
 * carries commands the other way. Bytes pass through TabAgentReader to handleLines, whose tab
 * handlers edit the root's allTabs_ and then call publishTabs. A command climbs from a child's
 * send to the root's, passes the gate if one applies, and ends in writeCommand, which writes or
 * queues it. Root and children point at each other with raw pointers, so a child's stop and either
 * destructor unlink them. Callbacks run in the middle of these walks and may stop bridges, hence
 * the copied child lists and repeated membership checks.
 */
#include "BrowserBridges/tabs-input/tab_bridge.h"

#include <algorithm>

#include "BrowserBridges/tabs-input/guest_text_sanitizer.h"
#include "Platform/core/encoding.h"
#include "Platform/core/log.h"
#include "SandboxEngine/bridges/line_framer.h"

namespace halcyte {
namespace {

constexpr const char* kTabBridgeTag = "TabBridge";

void tabBridgeDebug(const std::string& message) {
  if (halcyteDebug()) logLine(kTabBridgeTag, message);
}

// Cuts the agent's bytes into lines and reads each on the strand; the main
// sequence receives the lines of each read together and in order. A read's
// reports keep their texts in one buffer, so what the strand allocates for
// the main sequence to free is a few blocks per read, not a few per line.
class TabAgentReader final : public GuestConnection::Reader {
 public:
  TabAgentReader(ListeningBridge::ConnectionPoster poster, std::function<void(tab_agent::LineBatch)> onLines)
      : framer_(tab_channel::kMaxPendingBytes),
        poster_(std::move(poster)),
        onLines_(std::make_shared<std::function<void(tab_agent::LineBatch)>>(std::move(onLines))) {}

  // Returns false only when the framer refuses the bytes. A read that completes no line posts
  // nothing; its bytes wait in framer_ for the rest of the line.
  bool consume(std::string_view bytes) override {
    std::vector<std::string> raw;
    if (!framer_.append(bytes, raw)) return false;
    if (raw.empty()) return true;
    tab_agent::LineBatch batch;
    batch.lines.reserve(raw.size());
    for (const auto& line : raw) {
      // A report's texts land in batch.texts and are looked up there later with in(), so the lines
      // and their buffer must travel in the same batch.
      batch.lines.push_back(tab_agent::readTabAgentLine(line, tab_channel::kMaxNestingDepth, batch.texts));
    }
    // The closure shares ownership of the handler, so it can still be called if the reader is gone
    // by then. It is mutable so that the batch is moved on and not copied.
    poster_.post([handler = onLines_, batch = std::move(batch)]() mutable { (*handler)(std::move(batch)); });
    return true;
  }

 private:
  LineFramer framer_;
  ListeningBridge::ConnectionPoster poster_;
  std::shared_ptr<std::function<void(tab_agent::LineBatch)>> onLines_;
};

}  // namespace

// The anchor only tells whether the bridge still exists; it does not keep it alive. The returned
// pointer therefore holds for the current main-sequence turn and must not be stored.
TabBridge* TabBridge::lock(const std::weak_ptr<TabBridge*>& anchor) {
  auto held = anchor.lock();
  return held ? *held : nullptr;
}

TabBridge::TabBridge(SocketDevice& socketDevice, MainExecutor& mainExecutor, WorkerPool& workers)
    : executor_(&mainExecutor), anchor_(std::make_shared<TabBridge*>(this)) {
  tabBridgeDebug("listening on vsock :" + std::to_string(vsockPort));
  // isRoot() tests listener_, so this assignment is what makes the bridge a root.
  listener_ = std::make_unique<ListeningBridge>(
      socketDevice, mainExecutor, workers,
      ListeningBridge::Options{vsockPort, kTabBridgeTag, "io.halcyte.tabs",
                               GuestConnection::Limits{tab_channel::kReadChunkBytes, tab_channel::kMaxOutgoingBytes}},
      ListeningBridge::Handlers{
          [this](ListeningBridge::ConnectionPoster poster) {
            return std::make_unique<TabAgentReader>(
                std::move(poster), [this](tab_agent::LineBatch batch) { handleLines(std::move(batch)); });
          },
          [this](int descriptor) { handleConnected(descriptor); },
          [this](GuestConnection::Ending ending) { handleEnded(ending); }});
}

TabBridge::TabBridge(TabBridge& parent, std::int64_t windowID)
    : executor_(parent.executor_),
      transportParent_(&parent.root()),
      windowID_(windowID),
      anchor_(std::make_shared<TabBridge*>(this)) {
  transportParent_->scopedChildren_.push_back(this);
  // Filled without a callback, since nobody can have set one yet; the posted turn below reports
  // the list as it stands by then.
  tabs_ = transportParent_->tabsOfWindow(windowID_);
  executor_->post([anchor = std::weak_ptr<TabBridge*>(anchor_)] {
    TabBridge* self = lock(anchor);
    if (!self) return;
    if (self->onTabsChanged) self->onTabsChanged(self->tabs_);
    // A child stopped before this turn has lost its root, so it reports an empty list above and no
    // connection here.
    if (self->transportParent_ && self->transportParent_->isConnected() && self->onConnected) self->onConnected();
  });
}

TabBridge::~TabBridge() {
  // From here on lock() yields null, so timers, gate closures and posted turns that still hold the
  // anchor do nothing during the rest of the teardown.
  anchor_.reset();
  if (transportParent_) {
    auto& siblings = transportParent_->scopedChildren_;
    siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
  }
  // Children may outlive their root. With a null parent they count as disconnected and their
  // commands and requests end at once.
  for (TabBridge* child : scopedChildren_) child->transportParent_ = nullptr;
  answerWaitingWithEmpty();
}

std::optional<TabInfo> TabBridge::activeTab() const {
  for (const auto& tab : tabs()) {
    if (tab.active) return tab;
  }
  return std::nullopt;
}

bool TabBridge::isConnected() const {
  if (listener_) return listener_->isConnected();
  return transportParent_ && transportParent_->isConnected();
}

// On a child this only changes the id; its list follows when the root publishes next.
void TabBridge::scope(std::int64_t windowID) {
  windowID_ = windowID;
  if (isRoot()) publishTabs();
}

void TabBridge::stop() {
  if (!isRoot()) {
    if (transportParent_) {
      auto& siblings = transportParent_->scopedChildren_;
      // Leaving the root's list first means that a publish or connect walk already under way skips
      // this child when it reaches it.
      siblings.erase(std::remove(siblings.begin(), siblings.end(), this), siblings.end());
    }
    transportParent_ = nullptr;
    stopped_ = true;
    assignTabs({});
    return;
  }
  // Moved out before any completion runs, so that one which touches the table cannot disturb this
  // walk.
  auto suggestions = std::move(pendingSuggestions_);
  pendingSuggestions_.clear();
  for (auto& [id, waiting] : suggestions) {
    executor_->cancelTimer(waiting.timer);
    waiting.complete({});
  }
  tabBridgeDebug("stop");
  listener_->stop();
  queuedCommands_.clear();
  // Set before publishing, so a command that a callback sends in answer to the empty list is
  // dropped in writeCommand and not queued.
  stopped_ = true;
  allTabs_.clear();
  publishTabs();
}

// MARK: - Connection

void TabBridge::handleConnected(int descriptor) {
  tabBridgeDebug("guest connected (fd=" + std::to_string(descriptor) + ")");
  if (onConnected) onConnected();
  // A callback may add or remove children, so the walk uses a copy. The check against the live
  // list compares pointers only and never touches a child that has left.
  std::vector<TabBridge*> children = scopedChildren_;
  for (TabBridge* child : children) {
    // A callback may have stopped a later child.
    if (std::find(scopedChildren_.begin(), scopedChildren_.end(), child) == scopedChildren_.end()) continue;
    if (child->onConnected) child->onConnected();
  }
  // Emptied before resending, because a send can queue again if the connection is already gone.
  // Queued commands take the full path through send: they meet the gate again, and one without a
  // window id gets the root's if it has been scoped since. Commands written at once by an
  // onConnected callback go out ahead of them.
  auto queued = std::move(queuedCommands_);
  queuedCommands_.clear();
  for (auto& command : queued) send(std::move(command));
}

void TabBridge::handleEnded(GuestConnection::Ending ending) {
  // Only logs. The tab list stays as last reported, and requests in flight run on to their
  // time-outs.
  switch (ending) {
    case GuestConnection::Ending::closedByPeer:
    case GuestConnection::Ending::readFailed: tabBridgeDebug("guest EOF"); break;
    case GuestConnection::Ending::inputRefused: tabBridgeDebug("buffer overflow, dropping connection"); break;
    case GuestConnection::Ending::writeBacklog: tabBridgeDebug("guest stopped reading, dropping connection"); break;
    case GuestConnection::Ending::writeFailed: tabBridgeDebug("write failed, dropping connection"); break;
  }
}

// MARK: - Lines from the agent

void TabBridge::handleLines(tab_agent::LineBatch batch) {
  for (const auto& line : batch.lines) {
    // A callback of an earlier line may have stopped the bridge.
    if (stopped_ || !anchor_) return;
    if (const auto* report = std::get_if<tab_agent::UpsertReport>(&line)) {
      handleUpsert(*report, batch.texts);
    } else if (const auto* object = std::get_if<nlohmann::json>(&line)) {
      handleLine(*object);
    } else {
      tabBridgeDebug("ignoring non-JSON line");
    }
  }
}

// Every event but "upsert": tab reports come read into records.
void TabBridge::handleLine(const nlohmann::json& line) {
  const std::string* event = tab_agent::stringMember(line, "event");
  if (!event) {
    tabBridgeDebug("unknown event: nil");
    return;
  }
  if (*event == "remove") return handleRemove(line);
  if (*event == "favicon") return handleFavicon(line);
  if (*event == "certificate") return handleCertificate(line);
  if (*event == "pdf") return handlePDF(line);
  if (*event == "bookmarks") return handleBookmarks(line);
  if (*event == "history_suggestions") return handleSuggestions(line);
  if (*event == "history") return handleHistory(line);
  if (*event == "shortcut") return handleShortcut(line);
  tabBridgeDebug("unknown event: " + *event);
}

void TabBridge::handleUpsert(const tab_agent::UpsertReport& report, std::string_view texts) {
  if (!report.id) return;
  // These are views into the batch's buffer, which handleLines owns for the whole call; whatever
  // is kept must be copied into the record.
  std::string_view id = report.id->in(texts);
  std::string_view title = report.title.in(texts);
  std::string_view url = report.url.in(texts);
  std::optional<std::int64_t> windowID = report.windowID;
  bool active = report.active;
  auto found = std::find_if(allTabs_.begin(), allTabs_.end(), [&](const TabInfo& tab) { return tab.id == id; });
  // The favicon is left alone, as it arrives in an event of its own and would otherwise vanish
  // with every title change.
  if (found != allTabs_.end()) {
    found->title = title;
    found->url = url;
    found->windowID = windowID;
    found->active = active;
    found->usingCamera = report.usingCamera;
    found->usingMicrophone = report.usingMicrophone;
  } else {
    allTabs_.emplace_back(std::string(id), std::string(title), std::string(url), active, windowID, std::nullopt,
                          report.usingCamera, report.usingMicrophone);
  }
  if (active) {
    // One active tab per window; tabs without a window id are one window.
    for (auto& tab : allTabs_) {
      // With A active in window 1 and C active in window 2, a report that B is active in window 1
      // clears A and leaves C. The windowID compared is the one just reported, so a tab that
      // changed windows counts in its new one.
      if (tab.id != id && tab.windowID == windowID) tab.active = false;
    }
  }
  publishTabs();
}

void TabBridge::handleRemove(const nlohmann::json& line) {
  const std::string* id = tab_agent::stringMember(line, "id");
  if (!id) return;
  std::erase_if(allTabs_, [&](const TabInfo& tab) { return tab.id == *id; });
  publishTabs();
}

void TabBridge::handleFavicon(const nlohmann::json& line) {
  const std::string* id = tab_agent::stringMember(line, "id");
  const std::string* data = tab_agent::stringMember(line, "data");
  if (!id || !data) return;
  auto bytes = base64Decode(*data);
  if (!bytes) return;
  auto found = std::find_if(allTabs_.begin(), allTabs_.end(), [&](const TabInfo& tab) { return tab.id == *id; });
  // An icon for a tab not yet reported is dropped, not kept for later.
  if (found == allTabs_.end()) return;
  found->faviconPNG = std::move(*bytes);
  publishTabs();
}

void TabBridge::handleShortcut(const nlohmann::json& line) {
  const std::string* key = tab_agent::stringMember(line, "key");
  if (!key || key->empty()) return;
  std::string keyCopy = *key;
  std::optional<std::int64_t> windowID = tab_agent::integerMember(line, "windowId");
  // An unscoped root hears every shortcut, also those of windows that have a child: with a child
  // for window 7, a key from window 7 reaches both. A key without a window id reaches only an
  // unscoped root.
  if ((!windowID_ || windowID_ == windowID) && onShortcut) onShortcut(keyCopy);
  if (!windowID) return;
  std::vector<TabBridge*> children = scopedChildren_;
  for (TabBridge* child : children) {
    if (std::find(scopedChildren_.begin(), scopedChildren_.end(), child) == scopedChildren_.end()) continue;
    if (child->windowID_ == windowID && child->onShortcut) child->onShortcut(keyCopy);
  }
}

// MARK: - Publishing

std::vector<TabInfo> TabBridge::tabsOfWindow(std::optional<std::int64_t> windowID) const {
  // No id means the whole list. With an id, tabs that were reported without a window are left out.
  if (!windowID) return allTabs_;
  std::vector<TabInfo> scoped;
  for (const auto& tab : allTabs_) {
    if (tab.windowID == windowID) scoped.push_back(tab);
  }
  return scoped;
}

void TabBridge::assignTabs(std::vector<TabInfo> tabs) {
  tabs_ = std::move(tabs);
  if (onTabsChanged) onTabsChanged(tabs_);
}

void TabBridge::publishTabs() {
  if (publishesAllTabs()) {
    // tabs() reads allTabs_ directly in this state, so a copy left from before would only be
    // stale.
    tabs_.clear();
    if (onTabsChanged) onTabsChanged(allTabs_);
  } else {
    assignTabs(tabsOfWindow(windowID_));
  }
  std::vector<TabBridge*> children = scopedChildren_;
  for (TabBridge* child : children) {
    if (std::find(scopedChildren_.begin(), scopedChildren_.end(), child) == scopedChildren_.end()) continue;
    child->assignTabs(tabsOfWindow(child->windowID_));
  }
}

// MARK: - Commands

void TabBridge::send(Command command) {
  // A child stamps first, and the root leaves an id that is already there, so a command from a
  // child for window 7 keeps 7 even if the root is scoped to 3.
  if (windowID_ && !command.contains("windowId")) command["windowId"] = *windowID_;
  if (!isRoot()) {
    if (!transportParent_) return;  // a stopped child reaches no agent
    if (onWillSend) onWillSend();
    transportParent_->send(std::move(command));
    return;
  }
  auto windowID = tab_agent::integerMember(command, "windowId");
  if (windowID && commandGate) {
    // The gate may call this later or not at all. The command is moved out when it runs, so a gate
    // must call it at most once.
    commandGate(*windowID, [anchor = std::weak_ptr<TabBridge*>(anchor_), command = std::move(command)]() mutable {
      if (TabBridge* self = lock(anchor)) self->writeCommand(std::move(command));
    });
    return;
  }
  writeCommand(std::move(command));
}

void TabBridge::writeCommand(Command command) {
  if (stopped_) return;
  if (!listener_->isConnected()) {
    // Tested here as well, so that the dump is made only when it will be logged. Its replace
    // handler keeps bad UTF-8 from throwing in a log call.
    if (halcyteDebug()) {
      tabBridgeDebug("queueing send (no guest yet): " +
            command.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    }
    // When the queue is full the new command is dropped and the older ones keep their places.
    if (queuedCommands_.size() < tab_channel::kMaxQueuedCommands) queuedCommands_.push_back(std::move(command));
    return;
  }
  if (onWillSend) onWillSend();
  std::string line;
  try {
    line = command.dump();
  } catch (const nlohmann::json::exception&) {
    return;  // text that is not UTF-8 cannot be a command
  }
  // The compact dump escapes line breaks inside strings, so this is the only newline byte and the
  // agent can cut on it.
  line.push_back('\n');
  // The connection's buffer takes the whole line or ends the connection, so
  // the guest never sees a cut line.
  listener_->send(std::move(line));
}

void TabBridge::activate(const std::string& id) { send({{"cmd", "activate"}, {"id", id}}); }
void TabBridge::close(const std::string& id) { send({{"cmd", "close"}, {"id", id}}); }
// Names no tab; the window id that send adds on a scoped bridge is what says which window is
// meant.
void TabBridge::closeActive() { send({{"cmd", "close_active"}}); }
void TabBridge::newTab(const std::string& url) { send({{"cmd", "new"}, {"url", url}}); }
void TabBridge::navigate(const std::string& id, const std::string& url) {
  send({{"cmd", "navigate"}, {"id", id}, {"url", url}});
}
void TabBridge::reload(const std::string& id) { send({{"cmd", "reload"}, {"id", id}}); }
void TabBridge::back(const std::string& id) { send({{"cmd", "back"}, {"id", id}}); }
void TabBridge::forward(const std::string& id) { send({{"cmd", "forward"}, {"id", id}}); }
void TabBridge::sendChord(const std::string& chord) { send({{"cmd", "key_chord"}, {"chord", chord}}); }
void TabBridge::parkMouse() { send({{"cmd", "mouse_park"}}); }

std::string TabBridge::truncatedMenuTitle(std::string_view title) {
  return GuestTextSanitizer::truncatedToCharacters(title, GuestTextSanitizer::kMaxTitleCharacters);
}

}  // namespace halcyte
