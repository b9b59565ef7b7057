#pragma once

// The JSON reader of the inspectors. A member name repeated within one object
// makes the text invalid: readers disagree on which of the two values counts
// (first, last, or an error), so a policy judging one value while the server
// acts on the other would be a bypass.
//
// The reader keeps its own stack (no recursion), and so does the value's
// destruction, so nesting depth costs memory in proportion to the text, which
// callers bound. Callers that walk or copy the value (copying recurses) pass
// `maxDepth`, the deepest nesting of arrays and objects they accept (a
// top-level object is one level); a deeper text is refused before parsing.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyte::vizarovav {

// For callers that copy parts of the value: far deeper than the bodies and
// messages of web applications nest, and shallow enough that copying such a
// value is safe on a pool worker's stack.
inline constexpr int kMaxInspectedNesting = 512;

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
