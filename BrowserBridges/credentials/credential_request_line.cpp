/*
 * Turns a guest's line into a request with a string type and id, or nothing, and supplies the
 * checks and shortening applied to its text before use or logging.
 */
#include "BrowserBridges/credentials/credential_request_line.h"

#include "BrowserBridges/tabs-input/guest_json_line.h"
#include "Platform/core/control_characters.h"

namespace halcyte::credential_line {
namespace {

std::optional<std::string> lineStringMember(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

std::optional<RequestLine> parseRequestLine(std::string_view line) {
  auto message = parseGuestJSONObject(line, kMaxNestingDepth);
  auto type = message ? lineStringMember(*message, "type") : std::nullopt;
  auto id = message ? lineStringMember(*message, "requestId") : std::nullopt;
  if (!type || !id) return std::nullopt;
  // `type` and `id` are copies, so moving the message out first leaves them intact.
  return RequestLine{std::move(*message), std::move(*type), std::move(*id)};
}

// The qualification matters: unqualified, the name would find this function and recurse without
// end.
bool holdsControlCharacter(std::string_view text) { return halcyte::holdsControlCharacter(text); }

std::optional<std::string> loginName(const nlohmann::json& message, const char* key) {
  auto it = message.find(key);
  if (it == message.end() || !it->is_string()) return std::nullopt;
  const std::string& text = it->get_ref<const std::string&>();
  // An empty name is treated like a missing one.
  if (text.empty() || holdsControlCharacter(text)) return std::nullopt;
  return text;
}

std::string loggable(std::string text) {
  if (text.size() <= kMaxLoggedBytes) return text;
  std::size_t cut = kMaxLoggedBytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  // If a two-byte character straddles the limit, `cut` steps back one and drops it whole. The
  // ellipsis then adds three bytes, so the result can reach kMaxLoggedBytes + 3.
  text.resize(cut);
  return text + "\u2026";
}

}  // namespace halcyte::credential_line
