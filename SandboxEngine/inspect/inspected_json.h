#pragma once

// The JSON reader of the inspectors. A member name repeated within one object
// makes the text invalid: readers disagree on which of the two values counts
// (first, last, or an error), so a policy judging one value while the server
// acts on the other would be a bypass.
//
// The reader keeps its own stack (no recursion), so nesting depth costs memory
// in proportion to the text, which callers bound. Callers that walk the value
// recursively also pass `maxDepth`, the deepest nesting of arrays and objects
// they accept (a top-level object is one level).

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyte::vizarovav {

enum class JSONTopLevel {
  objectOrArray,  // a bare string, number, boolean or null is invalid
  anyValue,
};

// The value of `text`, or absent when it is not one valid JSON value (with
// only white space around it), repeats a member name or nests deeper than
// `maxDepth` (when given).
std::optional<nlohmann::json> readInspectedJSON(std::string_view text, JSONTopLevel topLevel,
                                                std::optional<int> maxDepth = std::nullopt);

}  // namespace halcyte::vizarovav
