// Lines from the tab agent and the link sender: the strict line parser, the
// reply parsers and the text cleaning must take any bytes without crashing
// or recursing past the nesting limit.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "BrowserBridges/tabs-input/guest_text_sanitizer.h"
#include "BrowserBridges/tabs-input/link_sender_bridge.h"
#include "BrowserBridges/tabs-input/tab_agent_replies.h"
#include "BrowserBridges/tabs-input/tab_channel_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace halcyte;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  GuestTextSanitizer::title(line);
  GuestTextSanitizer::url(line);
  LinkSenderBridge::acceptedURL(line);
  auto object = parseGuestJSONObject(line, tab_channel::kMaxNestingDepth);
  if (!object) return 0;
  if (auto tree = object->find("tree"); tree != object->end()) tab_agent::parseBookmarkTree(*tree);
  if (auto items = object->find("items"); items != object->end()) {
    for (const auto& entry : tab_agent::parseHistoryEntries(*items)) tab_agent::isOfferableSuggestion(entry);
  }
  return 0;
}
