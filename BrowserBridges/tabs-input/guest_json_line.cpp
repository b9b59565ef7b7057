/*
 * Narrows parseOutsideJSON() to objects: a discarded parse result and any other top-level type
 * both become nullopt.
 */
#include "BrowserBridges/tabs-input/guest_json_line.h"

#include "Platform/core/outside_json.h"

namespace halcyte {

std::optional<nlohmann::json> parseGuestJSONObject(std::string_view line, int maxDepth) {
  nlohmann::json value = parseOutsideJSON(line, maxDepth);
  if (value.is_discarded() || !value.is_object()) return std::nullopt;
  return value;
}

}  // namespace halcyte
