#pragma once

// The answers the tab agent gives to requests (bookmarks, history lists,
// history suggestions), parsed into small values. Every text passes through
// GuestTextSanitizer; the walk of a bookmark tree stops at the channel's
// nesting limit, so hostile nesting can neither exhaust the stack nor keep
// the parser busy past it.

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

namespace halcyte::tab_agent {

struct HistoryEntry {
  std::string title;  // cleaned
  std::string url;    // cleaned
  bool operator==(const HistoryEntry&) const = default;
};

struct HistoryLists {
  std::vector<HistoryEntry> recentlyClosed;
  std::vector<HistoryEntry> recentlyVisited;
  bool operator==(const HistoryLists&) const = default;
};

struct BookmarkNode {
  std::string name;                 // cleaned
  std::optional<std::string> url;   // none for a folder
  std::vector<BookmarkNode> children;  // empty for a bookmark
  bool isFolder() const { return !url; }
  bool operator==(const BookmarkNode&) const = default;
};

struct BookmarkTree {
  std::vector<BookmarkNode> bookmarkBar;
  std::vector<BookmarkNode> other;
  bool operator==(const BookmarkTree&) const = default;
};

// "bookmark_bar" and "other" of a tree object.
BookmarkTree parseBookmarkTree(const nlohmann::json& tree);

// An array of node objects: a "url" node with an acceptable address, or a
// "folder" (kept even when empty); anything else is dropped. Folders below
// `depthLeft` levels are dropped with their contents.
std::vector<BookmarkNode> parseBookmarkNodes(const nlohmann::json& nodes, int depthLeft);

// History items whose address is acceptable (http, https, ftp), in order.
std::vector<HistoryEntry> parseHistoryEntries(const nlohmann::json& items);

// Entries fit to offer while typing: an http or https URL with a host and
// without a user name or password.
bool isOfferableSuggestion(const HistoryEntry& entry);

}  // namespace halcyte::tab_agent
