// TabBridge's requests: commands with a fresh request id whose reply event
// carries the same id. Each waiting entry ends exactly once, by its reply,
// its time-out or (suggestions) stop(), and its completion then resumes the
// waiting coroutine on the main sequence.

#include <algorithm>

#include "BrowserBridges/tabs-input/tab_bridge.h"
#include "Platform/core/encoding.h"
#include "Platform/core/uuid.h"

namespace halcyte {

// Runs on the root, where the tables live. The fresh id goes into the command and keys the table
// entry; the coroutine then sleeps until takeWaiting finds that id in a reply or the timer calls
// expire with `empty`. The timer starts before the command is sent, so time spent behind the gate
// or in the queue counts against the time-out, and a command dropped from a full queue still ends
// there.
template <class T>
Task<T> TabBridge::awaitReply(Table<T> TabBridge::*table, Command command, MainExecutor::Duration timeout, T empty) {
  std::string requestID = UUID::random().string();
  command["request_id"] = requestID;
  // Bound to a local before awaiting (see task.h on g++ 12).
  auto reply = awaitCallback<T>(*executor_, [this, table, requestID, timeout, empty,
                                             command = std::move(command)](std::function<void(T)> resume) mutable {
    auto timer = executor_->startTimer(timeout, [anchor = std::weak_ptr<TabBridge*>(anchor_), table, requestID,
                                                 empty]() mutable {
      if (TabBridge* self = lock(anchor)) self->expire(table, requestID, std::move(empty));
    });
    (this->*table)[requestID] = Waiting<T>{std::move(resume), timer};
    // Sent last, so that the entry already exists whatever the send sets off.
    send(std::move(command));
  });
  co_return co_await reply;
}

template <class T>
void TabBridge::expire(Table<T> TabBridge::*table, const std::string& requestID, T empty) {
  auto& waiting = this->*table;
  auto it = waiting.find(requestID);
  // No entry means that the reply came first, or that the request was already answered some other
  // way.
  if (it == waiting.end()) return;
  // The completion is taken out and the entry erased before it is called, since it may lead to a
  // new request on the same table.
  auto complete = std::move(it->second.complete);
  waiting.erase(it);
  complete(std::move(empty));
}

// The completion waiting for the reply's "request_id", removed from its
// table first so that a second reply finds nothing.
template <class T>
std::optional<std::function<void(T)>> TabBridge::takeWaiting(Table<T> TabBridge::*table, const nlohmann::json& line) {
  auto id = line.find("request_id");
  // A reply without a string id, or with one that this table does not hold, is ignored; that
  // covers replies arriving after the time-out. Each kind of request has its own table, so a
  // history event carrying a print request's id leaves the print request waiting.
  if (id == line.end() || !id->is_string()) return std::nullopt;
  auto& waiting = this->*table;
  auto it = waiting.find(id->get_ref<const std::string&>());
  if (it == waiting.end()) return std::nullopt;
  executor_->cancelTimer(it->second.timer);
  auto complete = std::move(it->second.complete);
  waiting.erase(it);
  return complete;
}

// Called by the destructor, so that no coroutine stays suspended on a bridge that is gone. The
// lambda is generic because suggestion entries have a type of their own, sharing only `timer` and
// `complete` with the others.
void TabBridge::answerWaitingWithEmpty() {
  auto drain = [this](auto& table, auto empty) {
    // Each table is emptied before its completions run; the clear is there because a moved-from
    // map is not guaranteed to be empty.
    auto entries = std::move(table);
    table.clear();
    for (auto& [id, waiting] : entries) {
      executor_->cancelTimer(waiting.timer);
      waiting.complete(empty);
    }
  };
  drain(pendingPrintRequests_, std::optional<std::string>());
  drain(pendingBookmarkRequests_, std::optional<BookmarkTree>());
  drain(pendingSuggestions_, std::vector<HistoryEntry>());
  drain(pendingHistoryRequests_, std::optional<HistoryLists>());
  drain(pendingCertRequests_, std::vector<std::string>());
}

// MARK: - Operations

Task<std::optional<std::string>> TabBridge::printTab(std::string id) {
  // A child hands over the whole request, because replies are matched in the root's tables. The
  // command is then stamped by the root's send, so it carries the root's window id, if any, and
  // not the child's. The id parameter is taken by value because the coroutine outlives the
  // caller's expression.
  if (!isRoot()) {
    if (!transportParent_) co_return std::nullopt;
    auto onRoot = transportParent_->printTab(std::move(id));
    co_return co_await onRoot;
  }
  auto reply = awaitReply<std::optional<std::string>>(&TabBridge::pendingPrintRequests_,
                                                      Command{{"cmd", "print"}, {"id", id}},
                                                      tab_channel::kPrintTimeout, std::nullopt);
  co_return co_await reply;
}

// Nothing comes back when no usable tree arrived; a browser without bookmarks yields a tree with
// empty lists, so callers can tell the two apart.
Task<std::optional<TabBridge::BookmarkTree>> TabBridge::fetchBookmarks() {
  if (!isRoot()) {
    if (!transportParent_) co_return std::nullopt;
    auto onRoot = transportParent_->fetchBookmarks();
    co_return co_await onRoot;
  }
  auto reply = awaitReply<std::optional<BookmarkTree>>(&TabBridge::pendingBookmarkRequests_,
                                                       Command{{"cmd", "get_bookmarks"}},
                                                       tab_channel::kBookmarksTimeout, std::nullopt);
  co_return co_await reply;
}

// A reply always yields lists, possibly empty ones; no value means that no reply was matched.
Task<std::optional<TabBridge::HistoryLists>> TabBridge::fetchHistory() {
  if (!isRoot()) {
    if (!transportParent_) co_return std::nullopt;
    auto onRoot = transportParent_->fetchHistory();
    co_return co_await onRoot;
  }
  auto reply = awaitReply<std::optional<HistoryLists>>(&TabBridge::pendingHistoryRequests_,
                                                       Command{{"cmd", "get_history"}},
                                                       tab_channel::kHistoryTimeout, std::nullopt);
  co_return co_await reply;
}

// An empty chain stands alike for a time-out, a malformed reply and a reply without certificates.
Task<std::vector<std::string>> TabBridge::fetchCertificate(std::string origin) {
  if (!isRoot()) {
    if (!transportParent_) co_return std::vector<std::string>{};
    auto onRoot = transportParent_->fetchCertificate(std::move(origin));
    co_return co_await onRoot;
  }
  auto reply = awaitReply<std::vector<std::string>>(&TabBridge::pendingCertRequests_,
                                                    Command{{"cmd", "get_certificate"}, {"origin", origin}},
                                                    tab_channel::kCertificateTimeout, {});
  co_return co_await reply;
}

// Does not use awaitReply, whose send would stamp, gate or queue the command, and keeps the query
// in the waiting entry so that the reply can be checked against it.
Task<std::vector<TabBridge::HistoryEntry>> TabBridge::historySuggestions(std::string query) {
  if (!isRoot()) {
    if (!transportParent_) co_return std::vector<HistoryEntry>{};
    auto onRoot = transportParent_->historySuggestions(std::move(query));
    co_return co_await onRoot;
  }
  // Typing must never wait on an absent agent or pile up requests.
  if (stopped_ || !isConnected() || query.empty() || query.size() > tab_channel::kMaxSuggestionQueryBytes ||
      pendingSuggestions_.size() >= tab_channel::kMaxPendingSuggestions) {
    co_return std::vector<HistoryEntry>{};
  }
  std::string requestID = UUID::random().string();
  auto reply = awaitCallback<std::vector<HistoryEntry>>(
      *executor_, [this, requestID, query](std::function<void(std::vector<HistoryEntry>)> resume) {
        auto timer = executor_->startTimer(tab_channel::kSuggestionsTimeout,
                                           [anchor = std::weak_ptr<TabBridge*>(anchor_), requestID] {
                                             TabBridge* self = lock(anchor);
                                             if (!self) return;
                                             // The same steps as expire, written out because this
                                             // table's entries have a different type.
                                             auto it = self->pendingSuggestions_.find(requestID);
                                             if (it == self->pendingSuggestions_.end()) return;
                                             auto complete = std::move(it->second.complete);
                                             self->pendingSuggestions_.erase(it);
                                             complete({});
                                           });
        pendingSuggestions_[requestID] = WaitingSuggestion{query, std::move(resume), timer};
        // Written directly: no window id, no gate, never queued.
        writeCommand(Command{{"cmd", "query_history"},
                             {"request_id", requestID},
                             {"query", query},
                             {"limit", tab_channel::kSuggestionLimit}});
      });
  co_return co_await reply;
}

// MARK: - Replies

void TabBridge::handlePDF(const nlohmann::json& line) {
  auto complete = takeWaiting(&TabBridge::pendingPrintRequests_, line);
  if (!complete) return;
  auto data = line.find("data");
  std::optional<std::string> bytes;
  // A missing, non-string or empty payload ends the request at once with no value, without waiting
  // for the time-out.
  if (data != line.end() && data->is_string() && !data->get_ref<const std::string&>().empty()) {
    bytes = base64Decode(data->get_ref<const std::string&>());
  }
  (*complete)(std::move(bytes));
}

void TabBridge::handleBookmarks(const nlohmann::json& line) {
  auto complete = takeWaiting(&TabBridge::pendingBookmarkRequests_, line);
  if (!complete) return;
  auto tree = line.find("tree");
  // The entry is already out of its table, so every path from here must call the completion or the
  // caller would never resume.
  if (tree == line.end() || !tree->is_object()) return (*complete)(std::nullopt);
  (*complete)(tab_agent::parseBookmarkTree(*tree));
}

void TabBridge::handleHistory(const nlohmann::json& line) {
  auto complete = takeWaiting(&TabBridge::pendingHistoryRequests_, line);
  if (!complete) return;
  HistoryLists lists;
  // Each list is optional on its own; a reply with only one of them leaves the other empty.
  if (auto closed = line.find("recently_closed"); closed != line.end())
    lists.recentlyClosed = tab_agent::parseHistoryEntries(*closed);
  if (auto visited = line.find("recently_visited"); visited != line.end())
    lists.recentlyVisited = tab_agent::parseHistoryEntries(*visited);
  (*complete)(std::move(lists));
}

void TabBridge::handleCertificate(const nlohmann::json& line) {
  auto complete = takeWaiting(&TabBridge::pendingCertRequests_, line);
  if (!complete) return;
  std::vector<std::string> chain;
  auto certs = line.find("certs");
  if (certs != line.end() && certs->is_array() &&
      std::all_of(certs->begin(), certs->end(), [](const nlohmann::json& c) { return c.is_string(); })) {
    for (const auto& cert : *certs) {
      if (auto der = base64Decode(cert.get_ref<const std::string&>())) chain.push_back(std::move(*der));
    }
  }
  (*complete)(std::move(chain));
}

void TabBridge::handleSuggestions(const nlohmann::json& line) {
  auto id = line.find("request_id");
  if (id == line.end() || !id->is_string()) return;
  auto it = pendingSuggestions_.find(id->get_ref<const std::string&>());
  if (it == pendingSuggestions_.end()) return;
  // Takes the query along with the completion, as both are needed after the entry is erased.
  WaitingSuggestion waiting = std::move(it->second);
  pendingSuggestions_.erase(it);
  executor_->cancelTimer(waiting.timer);

  auto query = line.find("query");
  auto status = line.find("status");
  // The reply must repeat the query exactly and report "ok". Anything else still ends the request,
  // with an empty list.
  bool matches = query != line.end() && query->is_string() && query->get_ref<const std::string&>() == waiting.query &&
                 status != line.end() && status->is_string() && status->get_ref<const std::string&>() == "ok";
  std::vector<HistoryEntry> offered;
  if (matches) {
    if (auto items = line.find("items"); items != line.end()) {
      for (auto& entry : tab_agent::parseHistoryEntries(*items)) {
        if (!tab_agent::isOfferableSuggestion(entry)) continue;
        offered.push_back(std::move(entry));
        // Counts the entries kept, not those read. With a limit of 8 and 12 items whose first 3
        // are unfit, items 4 to 11 are offered.
        if (offered.size() == static_cast<std::size_t>(tab_channel::kSuggestionLimit)) break;
      }
    }
  }
  waiting.complete(std::move(offered));
}

}  // namespace halcyte
