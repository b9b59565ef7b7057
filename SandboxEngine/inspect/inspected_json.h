#pragma once

// The JSON reader of the inspectors. A member name repeated within one object
// makes the text invalid: readers disagree on which of the two values counts
// (first, last, or an error), so a policy judging one value while the server
// acts on the other would be a bypass.
//
// The reader keeps its own stack (no recursion), so nesting depth costs memory
// in proportion to the text, which callers bound.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyte::vizarovav {

enum class JSONTopLevel {
  objectOrArray,  // a bare string, number, boolean or null is invalid
  anyValue,
};

// The value of `text`, or absent when it is not one valid JSON value (with
// only white space around it) or repeats a member name.
std::optional<nlohmann::json> readInspectedJSON(std::string_view text, JSONTopLevel topLevel);

}  // namespace halcyte::vizarovav
