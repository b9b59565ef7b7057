#pragma once

// The trace viewer's case-insensitive containment: both texts are read as
// UTF-8 (a malformed byte becomes U+FFFD), case-folded in full ("ß" matches
// "SS") and composed (NFC), so canonically equivalent texts match alike. The
// recording's texts are folded once; each keystroke folds only the query.

#include <string>
#include <string_view>

namespace halcyte {

// The folded, composed form of `text`.
std::string foldedForSearch(std::string_view text);

// True when `foldedText` contains `foldedQuery` (both from foldedForSearch).
inline bool containsFolded(std::string_view foldedText, std::string_view foldedQuery) {
  return foldedText.find(foldedQuery) != std::string_view::npos;
}

// True when every byte of `text` is ASCII; such a text folds to its ASCII
// lower case, so it is searched in place instead of being copied.
bool isASCII(std::string_view text);

// True when the ASCII `text` contains `foldedQuery`, ASCII letters ignoring case.
bool containsIgnoringASCIICase(std::string_view text, std::string_view foldedQuery);

}  // namespace halcyte
