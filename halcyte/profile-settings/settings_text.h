#pragma once

// Text helpers of the settings editor's checks.

#include <string_view>

namespace halcyte {

// `text` without white space and line breaks at either end: ASCII white
// space and the Unicode space and line separators (U+0085, U+00A0, U+1680,
// U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
std::string_view trimmedWhitespaceAndNewlines(std::string_view text);

}  // namespace halcyte
