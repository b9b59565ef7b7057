/*
 * Turns the agent's bookmark and history JSON into plain records, passing titles and addresses
 * through GuestTextSanitizer on the way. Bookmark lists and nodes are parsed by mutual recursion,
 * bounded by a folder budget that shrinks at each level. Input of the wrong shape is dropped piece
 * by piece, so one bad entry does not cost its siblings.
 */
#include "BrowserBridges/tabs-input/tab_agent_replies.h"

#include <nlohmann/json.hpp>

#include "BrowserBridges/tabs-input/guest_text_sanitizer.h"
#include "BrowserBridges/tabs-input/tab_channel_protocol.h"
#include "Platform/http/url.h"

namespace halcyte::tab_agent {
namespace {

// The result refers into `object` or to `fallback` itself, so both must outlive it; a temporary
// passed as `fallback` would dangle.
const std::string& stringOr(const nlohmann::json& object, const char* key, const std::string& fallback) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return fallback;
  return it->get_ref<const std::string&>();
}

const std::string kEmpty;

// `depthLeft` counts the folder levels still allowed: at 1 a folder is kept with its links, but
// folders inside it get 0 and are dropped. Links need no budget.
std::optional<BookmarkNode> parseBookmarkNode(const nlohmann::json& node, int depthLeft) {
  if (!node.is_object()) return std::nullopt;
  const std::string& type = stringOr(node, "type", kEmpty);
  if (type == "url") {
    auto address = GuestTextSanitizer::url(stringOr(node, "url", kEmpty));
    if (!address) return std::nullopt;
    return BookmarkNode{GuestTextSanitizer::title(stringOr(node, "name", kEmpty)), std::move(address), {}};
  }
  if (type == "folder") {
    if (depthLeft <= 0) return std::nullopt;
    BookmarkNode folder{GuestTextSanitizer::title(stringOr(node, "name", kEmpty)), std::nullopt, {}};
    if (auto children = node.find("children"); children != node.end()) {
      folder.children = parseBookmarkNodes(*children, depthLeft - 1);
    }
    // Kept even when no child survived, unlike a link without an accepted address.
    return folder;
  }
  return std::nullopt;
}

}  // namespace

std::vector<BookmarkNode> parseBookmarkNodes(const nlohmann::json& nodes, int depthLeft) {
  std::vector<BookmarkNode> parsed;
  if (!nodes.is_array()) return parsed;
  for (const auto& node : nodes) {
    if (auto value = parseBookmarkNode(node, depthLeft)) parsed.push_back(std::move(*value));
  }
  return parsed;
}

BookmarkTree parseBookmarkTree(const nlohmann::json& tree) {
  BookmarkTree parsed;
  if (!tree.is_object()) return parsed;
  // Two levels of JSON per folder: the node object and its children array.
  const int folderDepth = tab_channel::kMaxNestingDepth / 2;
  // A root that is missing or not an array leaves its list empty without affecting the other.
  if (auto bar = tree.find("bookmark_bar"); bar != tree.end()) parsed.bookmarkBar = parseBookmarkNodes(*bar, folderDepth);
  if (auto other = tree.find("other"); other != tree.end()) parsed.other = parseBookmarkNodes(*other, folderDepth);
  return parsed;
}

std::vector<HistoryEntry> parseHistoryEntries(const nlohmann::json& items) {
  std::vector<HistoryEntry> entries;
  if (!items.is_array()) return entries;
  for (const auto& item : items) {
    if (!item.is_object()) continue;
    auto address = GuestTextSanitizer::url(stringOr(item, "url", kEmpty));
    if (!address) continue;
    entries.push_back(HistoryEntry{GuestTextSanitizer::title(stringOr(item, "title", kEmpty)), std::move(*address)});
  }
  return entries;
}

// Refuses addresses that carry a user or password, as well as those without a host.
bool isOfferableSuggestion(const HistoryEntry& entry) {
  auto parts = parseURLComponents(entry.url);
  if (!parts) return false;
  if (parts->scheme != "http" && parts->scheme != "https") return false;
  return !parts->host.empty() && !parts->user && !parts->password;
}

}  // namespace halcyte::tab_agent
