#pragma once

// The installation's console log keeps the end of a verbose build: once it
// holds more than `limit` user-perceived characters (extended grapheme
// clusters) it is cut to its last `keep`. Malformed UTF-8 is kept byte for
// byte and counts as the replacement characters a decoder would show for it,
// so a cut never splits a character and never fails.

#include <cstddef>
#include <string>
#include <string_view>

namespace halcyte {

// `log` followed by `text`, cut as above.
std::string appendingToConsoleLog(std::string log, std::string_view text, std::size_t limit, std::size_t keep);

}  // namespace halcyte
