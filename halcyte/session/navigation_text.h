#pragma once

// What the address field's typed text becomes: an address as typed, a bare
// host name with https in front, or a web search. Pure.

#include <string>
#include <string_view>

namespace halcyte {

// The web search every other text goes to; the query is appended, encoded.
// A build setting (HALCYTE_WEB_SEARCH_ADDRESS): an https address whose path
// is "/search" and whose query key is "q".
std::string_view webSearchAddress();

// Trimmed `text`: "about:blank" when empty; unchanged when it begins with
// "http://", "https://", "about:", "chrome:", "file:" or "data:" (case
// sensitive); "https://" in front when it has a "." and no space; else a web
// search for it.
std::string normalizeNavigation(std::string_view text);

}  // namespace halcyte
