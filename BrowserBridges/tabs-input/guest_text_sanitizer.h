#pragma once

// Cleans text from web pages in the guest (bookmark names and addresses,
// history titles and addresses) before host menus and the address field
// show it: decodes character references, removes control, bidirectional and
// zero-width characters, folds whitespace, limits titles, and accepts only
// addresses with an allowed scheme. Text is UTF-8; malformed bytes count as
// one character each.
//
// Lengths are user-perceived characters (extended grapheme clusters).
// Whitespace is Unicode category Z*, U+000A to U+000D and U+0085. Pure
// functions, safe on any thread; the tables are built once.

#include <optional>
#include <string>
#include <string_view>

namespace halcyte::GuestTextSanitizer {

// Longest cleaned title, in characters, the ellipsis included.
inline constexpr std::size_t kMaxTitleCharacters = 100;

// Named (16 of them), decimal and hexadecimal references, in one pass;
// decoded text is not decoded again. Text without "&" comes back as is.
std::string decodeHTMLEntities(std::string_view text);

// Decoded, stripped, whitespace folded to single spaces, and cut to 99
// characters and "…" when longer than 100.
std::string title(std::string_view text);

// Stripped and trimmed; absent when empty or its scheme is not http, https
// or ftp (case-insensitive). Keeps its letter case.
std::optional<std::string> url(std::string_view text);

// One reference name ("amp", "#38", "#x26") to its character.
std::optional<std::string> decodeEntity(std::string_view name);

// Without the scalars of categories Cc and Cf and the bidirectional and
// zero-width marks.
std::string stripForbidden(std::string_view text);

// The lower-cased scheme of an address, or none.
std::optional<std::string> schemeOf(std::string_view text);

// `text` when it has at most `limit` characters, else its first limit-1
// characters and "…".
std::string truncatedToCharacters(std::string_view text, std::size_t limit);

// Whitespace by the definition above.
bool isWhitespace(char32_t c);

}  // namespace halcyte::GuestTextSanitizer
