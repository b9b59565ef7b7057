#include "SandboxEngine/inspect/inspected_json.h"

#include <limits>
#include <vector>

#include "Platform/core/outside_json.h"

namespace halcyte::vizarovav {

std::optional<nlohmann::json> readInspectedJSON(std::string_view text, JSONTopLevel topLevel,
                                                std::optional<int> maxDepth) {
  using json = nlohmann::json;
  // Member names read so far, one count per open object or array (arrays
  // count nothing). The parsed object keeps one member per distinct name, so
  // an object that ends with fewer members than names read repeated one.
  std::vector<std::size_t> names;
  bool repeated = false;
  auto watch = [&](int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        names.push_back(0);
        break;
      case json::parse_event_t::object_end:
        if (!names.empty()) {
          if (parsed.size() != names.back()) repeated = true;
          names.pop_back();
        }
        break;
      case json::parse_event_t::array_end:
        if (!names.empty()) names.pop_back();
        break;
      case json::parse_event_t::key:
        if (!names.empty()) ++names.back();
        break;
      case json::parse_event_t::value:
        break;
    }
    return true;
  };
  // Without a limit the value is only read where it stands, which recurses
  // nowhere, so any depth the text holds is as safe as its length.
  json value = parseOutsideJSON(text, maxDepth.value_or(std::numeric_limits<int>::max()), watch);
  if (value.is_discarded() || repeated) return std::nullopt;
  if (topLevel == JSONTopLevel::objectOrArray && !value.is_object() && !value.is_array()) return std::nullopt;
  return value;
}

}  // namespace halcyte::vizarovav
