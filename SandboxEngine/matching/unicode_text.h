#pragma once

// Unicode text helpers shared by the egress matchers and readers. Text travels
// as UTF-8 in std::string; malformed sequences are treated as one character per
// offending byte, never as a failure.

#include <string>
#include <string_view>
#include <vector>

namespace halcyte::unicode {

// The extended grapheme clusters of `text`, in order, as views into it.
std::vector<std::string_view> characters(std::string_view text);

// The byte length of the first `count` extended grapheme clusters of `text`
// (all of it when it has no more), found without listing the rest, so that
// capping an enormous text costs only the part kept.
std::size_t characterPrefixLength(std::string_view text, std::size_t count);

// Full Unicode lower- and upper-case mappings (root locale).
std::string lowercased(std::string_view text);
std::string uppercased(std::string_view text);

// The canonically composed form (NFC) of `text`; `text` itself when ICU
// cannot convert it (malformed UTF-8).
std::string composed(std::string_view text);

// True when `text` is well-formed UTF-8: shortest forms only, no surrogates,
// nothing above U+10FFFF.
bool isValidUTF8(std::string_view text);

// True for the horizontal tab and every character of the Unicode category Zs
// (space separators). Line breaks are not horizontal space.
bool isHorizontalSpace(char32_t c);

// `text` without horizontal space at either end.
std::string_view trimHorizontalSpace(std::string_view text);

// True when every character of `text` is a Unicode letter (and `text` is not empty).
bool isAllLetters(std::string_view text);

// Decodes the UTF-8 scalar at `offset`, advancing it; a malformed sequence
// yields U+FFFD and advances one byte.
char32_t decodeScalar(std::string_view text, size_t& offset);

// UTF-8 encoding of one scalar value.
std::string encodeScalar(char32_t c);

}  // namespace halcyte::unicode
