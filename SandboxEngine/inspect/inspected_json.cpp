#include "SandboxEngine/inspect/inspected_json.h"

#include <vector>

namespace halcyte::vizarovav {

std::optional<nlohmann::json> readInspectedJSON(std::string_view text, JSONTopLevel topLevel,
                                                std::optional<int> maxDepth) {
  using json = nlohmann::json;
  // Member names read so far, one count per open object or array (arrays
  // count nothing). The parsed object keeps one member per distinct name, so
  // an object that ends with fewer members than names read repeated one.
  std::vector<std::size_t> names;
  bool repeated = false;
  bool tooDeep = false;
  // `depth` counts the containers already open around the event.
  auto watch = [&](int depth, json::parse_event_t event, json& parsed) {
    // Once the text is known to be refused, build and track nothing more, so
    // that a hostile nesting costs the parser's own bit per level only.
    if (tooDeep) return false;
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (maxDepth && depth >= *maxDepth) {
          tooDeep = true;
          return false;
        }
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
  json value = json::parse(text.begin(), text.end(), watch, /*allow_exceptions=*/false);
  if (value.is_discarded() || repeated || tooDeep) return std::nullopt;
  if (topLevel == JSONTopLevel::objectOrArray && !value.is_object() && !value.is_array()) return std::nullopt;
  return value;
}

}  // namespace halcyte::vizarovav
