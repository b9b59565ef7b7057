/*
 * Turns guest text into titles and addresses fit for display, working on UTF-8 scalar by scalar
 * with two ICU sets, one of scalars to remove and one of whitespace. title() decodes references,
 * strips, folds whitespace and truncates, in that order; url() strips, trims and then checks the
 * scheme, without decoding. The sets are built on first use and never freed, so they stay valid
 * until the process ends.
 */
#include "BrowserBridges/tabs-input/guest_text_sanitizer.h"

#include <unicode/uniset.h>
#include <unicode/unistr.h>

#include <array>
#include <charconv>
#include <cstdint>
#include <utility>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::GuestTextSanitizer {
namespace {

// A frozen set answers from any thread without locking.

icu::UnicodeSet* buildSet(const char* pattern) {
  UErrorCode status = U_ZERO_ERROR;
  auto* set = new icu::UnicodeSet(icu::UnicodeString::fromUTF8(pattern), status);
  // A pattern that fails to compile yields an empty set, which matches nothing.
  if (U_FAILURE(status)) set->clear();
  set->freeze();
  return set;
}

// Every Cc and Cf scalar, and by name the Arabic letter mark, the zero-width
// space and joiners, the directional marks, embeddings, overrides and
// isolates, and the byte order mark.
const icu::UnicodeSet& forbiddenScalars() {
  static const icu::UnicodeSet* set = buildSet(
      "[[:Cc:][:Cf:]\\u061C\\u200B-\\u200F\\u202A-\\u202E\\u2066-\\u2069\\uFEFF]");
  return *set;
}

// Tab is absent, and the line breaks listed here are also Cc scalars. title() and url() strip
// before they look for whitespace, so "two\nwords" becomes "twowords", not "two words".
const icu::UnicodeSet& whitespace() {
  static const icu::UnicodeSet* set = buildSet("[[:Z:]\\u000A-\\u000D\\u0085]");
  return *set;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 16> kNamedEntities{{
    {"amp", "&"},
    {"lt", "<"},
    {"gt", ">"},
    {"quot", "\""},
    {"apos", "'"},
    {"nbsp", "\u00A0"},
    {"copy", "\u00A9"},
    {"reg", "\u00AE"},
    {"trade", "\u2122"},
    {"hellip", "\u2026"},
    {"mdash", "\u2014"},
    {"ndash", "\u2013"},
    {"lsquo", "\u2018"},
    {"rsquo", "\u2019"},
    {"ldquo", "\u201C"},
    {"rdquo", "\u201D"},
}};

// A reference's ";" may lie at most this many characters after its "&".
constexpr std::size_t kMaxReferenceSpan = 12;

// One character but three bytes in UTF-8, so a truncated text can be longer in bytes than its
// character limit.
constexpr std::string_view kEllipsis = "\u2026";

// Compares exactly, so it expects the lower-cased result of schemeOf().
bool isAllowedScheme(std::string_view scheme) { return scheme == "http" || scheme == "https" || scheme == "ftp"; }

bool isASCIILetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Advances over one character of UTF-8 (a malformed byte is one character).
std::size_t nextCharacterEnd(std::string_view text, std::size_t offset) {
  std::size_t at = offset;
  unicode::decodeScalar(text, at);
  return at;
}

}  // namespace

bool isWhitespace(char32_t c) { return whitespace().contains(static_cast<UChar32>(c)); }

std::optional<std::string> decodeEntity(std::string_view name) {
  for (const auto& [entity, character] : kNamedEntities) {
    if (entity == name) return std::string(character);
  }
  // The length check also makes digits[0] below valid, since at least one character follows the
  // "#".
  if (name.size() < 2 || name[0] != '#') return std::nullopt;
  std::string_view digits = name.substr(1);
  int base = 10;
  if (digits[0] == 'x' || digits[0] == 'X') {
    base = 16;
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  // from_chars stops at the first character that is not a digit, so "#12a" fails the end check; a
  // number too large for 32 bits fails with an error.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  // Surrogates and values above U+10FFFF are not scalars and have no UTF-8 form. Zero passes here;
  // title() strips it afterwards.
  if (value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
  return unicode::encodeScalar(static_cast<char32_t>(value));
}

std::string decodeHTMLEntities(std::string_view text) {
  if (text.find('&') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t amp = text.find('&', at);
    if (amp == std::string_view::npos) {
      out.append(text.substr(at));
      break;
    }
    out.append(text.substr(at, amp - at));
    std::size_t semicolon = text.find(';', amp + 1);
    if (semicolon != std::string_view::npos) {
      // The span is counted in characters, not bytes.
      std::size_t characters = 0;
      for (std::size_t i = amp + 1; i < semicolon && characters < kMaxReferenceSpan; i = nextCharacterEnd(text, i))
        ++characters;
      // At most 11 characters may stand between "&" and ";". The 12 letters of "&abcdefghijkl;"
      // stop the count at 12 and are never looked up.
      if (characters < kMaxReferenceSpan) {
        if (auto decoded = decodeEntity(text.substr(amp + 1, semicolon - amp - 1))) {
          out.append(*decoded);
          // Resuming after the semicolon keeps decoded text out of the scan: "&amp;lt;" gives
          // "&lt;".
          at = semicolon + 1;
          continue;
        }
      }
    }
    // Only the "&" is consumed, so a reference inside the rejected span is still found: "&bogus
    // &amp;" gives "&bogus &".
    out.push_back('&');
    at = amp + 1;
  }
  return out;
}

std::string stripForbidden(std::string_view text) {
  const icu::UnicodeSet& forbidden = forbiddenScalars();
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t start = at;
    char32_t c = unicode::decodeScalar(text, at);
    // Copies the original bytes instead of encoding c again, so a malformed byte that is kept
    // comes through unchanged.
    if (!forbidden.contains(static_cast<UChar32>(c))) out.append(text.substr(start, at - start));
  }
  return out;
}

std::string truncatedToCharacters(std::string_view text, std::size_t limit) {
  // A character takes at least one byte: short text needs no segmenting.
  if (text.size() <= limit) return std::string(text);
  auto characters = unicode::characters(text);
  if (characters.size() <= limit) return std::string(text);
  // For a limit of 100 this is index 98, the 99th character; with the ellipsis the result has
  // exactly 100. The views point into text, so the pointer difference below is a byte offset.
  const std::string_view& last = characters[limit - 2];
  std::size_t end = static_cast<std::size_t>(last.data() + last.size() - text.data());
  std::string out(text.substr(0, end));
  out.append(kEllipsis);
  return out;
}

std::string title(std::string_view text) {
  // Decoding comes first so that a forbidden scalar written as a reference, such as "&#x202E;", is
  // stripped too.
  std::string stripped = stripForbidden(decodeHTMLEntities(text));
  const icu::UnicodeSet& space = whitespace();
  std::string folded;
  folded.reserve(stripped.size());
  std::size_t at = 0;
  bool pendingSpace = false;
  while (at < stripped.size()) {
    std::size_t start = at;
    char32_t c = unicode::decodeScalar(stripped, at);
    if (space.contains(static_cast<UChar32>(c))) {
      // A space is only noted here and written before the next visible scalar. Leading and
      // trailing whitespace therefore vanish: "  a  b " becomes "a b".
      pendingSpace = !folded.empty();
      continue;
    }
    if (pendingSpace) folded.push_back(' ');
    pendingSpace = false;
    folded.append(stripped, start, at - start);
  }
  return truncatedToCharacters(folded, kMaxTitleCharacters);
}

std::optional<std::string> schemeOf(std::string_view text) {
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string scheme(text.substr(0, colon));
  if (!isASCIILetter(scheme[0])) return std::nullopt;
  // Takes each character by reference to lower-case it in place: "HTTPS" is returned as "https".
  for (char& c : scheme) {
    bool allowed = isASCIILetter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!allowed) return std::nullopt;
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return scheme;
}

std::optional<std::string> url(std::string_view text) {
  // Stripping before the scheme check means that invisible characters inside a scheme cannot
  // change the outcome.
  std::string stripped = stripForbidden(text);
  // Trim whitespace at both ends, scalar by scalar.
  const icu::UnicodeSet& space = whitespace();
  std::size_t begin = 0;
  while (begin < stripped.size()) {
    std::size_t at = begin;
    if (!space.contains(static_cast<UChar32>(unicode::decodeScalar(stripped, at)))) break;
    begin = at;
  }
  // end moves to just past each scalar that is not whitespace, so it finishes after the last one
  // and inner spaces stay. If nothing but whitespace was left, it equals begin and the result is
  // absent.
  std::size_t end = begin;
  for (std::size_t at = begin; at < stripped.size();) {
    char32_t c = unicode::decodeScalar(stripped, at);
    if (!space.contains(static_cast<UChar32>(c))) end = at;
  }
  std::string trimmed = stripped.substr(begin, end - begin);
  if (trimmed.empty()) return std::nullopt;
  auto scheme = schemeOf(trimmed);
  if (!scheme || !isAllowedScheme(*scheme)) return std::nullopt;
  return trimmed;
}

}  // namespace halcyte::GuestTextSanitizer
