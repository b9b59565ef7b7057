// Lines from the tab agent and the link sender: the strict line parser, the
// strand's line reader, the reply parsers and the text cleaning must take
// any bytes without crashing or recursing past the nesting limit, and the
// line reader must make of every line what the strict parser makes of it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "BrowserBridges/tabs-input/guest_text_sanitizer.h"
#include "BrowserBridges/tabs-input/link_sender_bridge.h"
#include "BrowserBridges/tabs-input/tab_agent_line.h"
#include "BrowserBridges/tabs-input/tab_agent_replies.h"
#include "BrowserBridges/tabs-input/tab_channel_protocol.h"

namespace {

using namespace halcyte;

bool sameReport(const tab_agent::UpsertReport& a, std::string_view aTexts, const tab_agent::UpsertReport& b,
                std::string_view bTexts) {
  if (a.id.has_value() != b.id.has_value()) return false;
  if (a.id && a.id->in(aTexts) != b.id->in(bTexts)) return false;
  return a.title.in(aTexts) == b.title.in(bTexts) && a.url.in(aTexts) == b.url.in(bTexts) &&
         a.windowID == b.windowID && a.active == b.active && a.usingCamera == b.usingCamera &&
         a.usingMicrophone == b.usingMicrophone;
}

// The line reader against the whole object the strict parser gives.
void checkLineReader(std::string_view line, const std::optional<nlohmann::json>& object) {
  std::string texts = "earlier texts";
  tab_agent::Line read = tab_agent::readTabAgentLine(line, tab_channel::kMaxNestingDepth, texts);
  if (!object) {
    if (!std::holds_alternative<tab_agent::UnreadableLine>(read)) std::abort();
    return;
  }
  auto event = object->find("event");
  if (event != object->end() && event->is_string() && *event == "upsert") {
    const auto* report = std::get_if<tab_agent::UpsertReport>(&read);
    // The expected report first: it fills expectedTexts, which the comparison reads.
    std::string expectedTexts;
    auto expected = tab_agent::upsertReportOf(*object, expectedTexts);
    if (!report || !sameReport(*report, texts, expected, expectedTexts)) std::abort();
    return;
  }
  const auto* whole = std::get_if<nlohmann::json>(&read);
  if (!whole || *whole != *object) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  GuestTextSanitizer::title(line);
  GuestTextSanitizer::url(line);
  LinkSenderBridge::acceptedURL(line);
  auto object = parseGuestJSONObject(line, tab_channel::kMaxNestingDepth);
  checkLineReader(line, object);
  if (!object) return 0;
  if (auto tree = object->find("tree"); tree != object->end()) tab_agent::parseBookmarkTree(*tree);
  if (auto items = object->find("items"); items != object->end()) {
    for (const auto& entry : tab_agent::parseHistoryEntries(*items)) tab_agent::isOfferableSuggestion(entry);
  }
  return 0;
}
