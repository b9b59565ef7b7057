/*
 * Turns typed address-field text into something the guest can load. The text is trimmed and then
 * tested in a fixed order: empty, known prefix, host-like, and last a web search. The first match
 * wins, and no step keeps any state.
 */
#include "halcyte/session/navigation_text.h"

#include <array>

#ifndef HALCYTE_WEB_SEARCH_ADDRESS
#define HALCYTE_WEB_SEARCH_ADDRESS "https://www.google.com/search?q="
#endif

namespace halcyte {

namespace {

constexpr std::string_view kSearchAddress = HALCYTE_WEB_SEARCH_ADDRESS;
// Checked at compile time, because normalizeNavigation appends the query directly to this address,
// with no separator of its own.
static_assert(kSearchAddress.starts_with("https://") && kSearchAddress.ends_with("/search?q="),
              "HALCYTE_WEB_SEARCH_ADDRESS must be an https address ending in /search?q=");

bool isTrimmed(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~';
}

// The text as one query value: everything but the unreserved characters is
// percent-encoded, so "&", "=", "+" and "#" stay part of what was searched.
std::string encodedQueryValue(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The bytes are read as unsigned so that the shift below gives an index from 0 to 15. For
  // example "+" is 0x2B and becomes "%2B", and a two-byte UTF-8 letter becomes two escapes.
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out += char(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

}  // namespace

std::string_view webSearchAddress() { return kSearchAddress; }

std::string normalizeNavigation(std::string_view text) {
  while (!text.empty() && isTrimmed(text.front())) text.remove_prefix(1);
  while (!text.empty() && isTrimmed(text.back())) text.remove_suffix(1);
  if (text.empty()) return "about:blank";
  static constexpr std::array<std::string_view, 6> kPassing = {"http://", "https://", "about:",
                                                               "chrome:", "file:",    "data:"};
  for (auto prefix : kPassing) {
    if (text.starts_with(prefix)) return std::string(text);
  }
  if (text.find(' ') == std::string_view::npos && text.find('.') != std::string_view::npos)
    return "https://" + std::string(text);
  return std::string(kSearchAddress) + encodedQueryValue(text);
}

}  // namespace halcyte
