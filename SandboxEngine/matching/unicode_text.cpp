/*
 * Splits, case-maps, checks, trims and normalizes UTF-8 text, largely with ICU. Splitting, case
 * mapping and composition first try a path for pure ASCII that needs no ICU object. If ICU reports
 * a failure there, case mapping and composition return a copy of the input and splitting falls
 * back to single scalars, so callers get a usable result but no error. `decodeScalar` is the
 * shared reader: it advances by at least one byte even on malformed input, so the loops built on
 * it end. Returned views point into the caller's text.
 */
#include "SandboxEngine/matching/unicode_text.h"

#include <unicode/brkiter.h>
#include <unicode/uchar.h>
#include <unicode/ucasemap.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utext.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace halcyte::unicode {

namespace {

bool isAscii(std::string_view text) {
  for (unsigned char b : text) {
    if (b >= 0x80) return false;
  }
  return true;
}

// One break iterator per thread: creating one costs far more than a match.
icu::BreakIterator* characterBreaker() {
  // Runs once per thread. If ICU cannot create the iterator, the null is kept for that thread and
  // callers must test for it.
  thread_local std::unique_ptr<icu::BreakIterator> breaker = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) it.reset();
    return it;
  }();
  return breaker.get();
}

using CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

std::string mapCase(std::string_view text, CaseMapping mapping) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
  if (U_FAILURE(status)) return std::string(text);
  // Mapping can lengthen the text, so there is a little room to spare. If it is not enough, ICU
  // reports the length it needs and the second attempt uses exactly that.
  std::string out(text.size() + 8, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    // ICU functions do nothing when they are handed a failed status, so the overflow must be
    // cleared before the retry.
    status = U_ZERO_ERROR;
    int32_t length = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()), text.data(),
                             static_cast<int32_t>(text.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.resize(static_cast<size_t>(length));
      continue;
    }
    // An exact fit leaves no room for a terminator; ICU reports that as a warning, which does not
    // count as failure.
    if (U_FAILURE(status)) return std::string(text);
    out.resize(static_cast<size_t>(length));
    return out;
  }
  return std::string(text);
}

}  // namespace

std::vector<std::string_view> characters(std::string_view text) {
  std::vector<std::string_view> out;
  // A character has at least one byte, so this is always enough.
  out.reserve(text.size());
  if (isAscii(text)) {
    // In ASCII the only cluster longer than one byte is CR LF.
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
        out.push_back(text.substr(i, 2));
        ++i;
      } else {
        out.push_back(text.substr(i, 1));
      }
    }
    return out;
  }
  icu::BreakIterator* breaker = characterBreaker();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
  if (breaker == nullptr || U_FAILURE(status)) {
    if (ut != nullptr) utext_close(ut);
    size_t offset = 0;
    while (offset < text.size()) {
      size_t start = offset;
      // Called only to move `offset` past one scalar.
      decodeScalar(text, offset);
      out.push_back(text.substr(start, offset - start));
    }
    return out;
  }
  breaker->setText(ut, status);
  int32_t start = breaker->first();
  // Over a UTF-8 UText the boundaries are byte offsets, so they can cut `text` directly.
  for (int32_t end = breaker->next(); end != icu::BreakIterator::DONE; start = end, end = breaker->next()) {
    out.push_back(text.substr(static_cast<size_t>(start), static_cast<size_t>(end - start)));
  }
  utext_close(ut);
  return out;
}

// Gives the byte length of the first `count` characters, or of the whole text if it has fewer:
// "ab" with 5 gives 2.
std::size_t characterPrefixLength(std::string_view text, std::size_t count) {
  if (count == 0) return 0;
  icu::BreakIterator* breaker = isAscii(text) ? nullptr : characterBreaker();
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = breaker ? utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status) : nullptr;
  // ASCII text arrives here too, because `breaker` was left null for it and no UText was opened.
  if (breaker == nullptr || U_FAILURE(status)) {
    if (ut != nullptr) utext_close(ut);
    // ASCII (whose only longer cluster is CR LF), or scalars when ICU fails.
    size_t offset = 0;
    for (size_t kept = 0; kept < count && offset < text.size(); ++kept) {
      if (text[offset] == '\r' && offset + 1 < text.size() && text[offset + 1] == '\n') {
        offset += 2;
      } else {
        decodeScalar(text, offset);
      }
    }
    return offset;
  }
  breaker->setText(ut, status);
  std::size_t end = 0;
  breaker->first();
  for (size_t kept = 0; kept < count; ++kept) {
    int32_t next = breaker->next();
    if (next == icu::BreakIterator::DONE) break;
    // Moved only after a complete character, so `end` stays on the last boundary when the text
    // runs out.
    end = static_cast<size_t>(next);
  }
  utext_close(ut);
  return end;
}

std::string lowercased(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
  }
  return mapCase(text, &ucasemap_utf8ToLower);
}

std::string uppercased(std::string_view text) {
  if (isAscii(text)) {
    std::string out(text);
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
  }
  return mapCase(text, &ucasemap_utf8ToUpper);
}

bool isValidUTF8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Runs of ASCII are the common case: eight bytes at a time.
    while (i + 8 <= n) {
      // memcpy reads the word without needing alignment. The mask tests the top bit of all eight
      // bytes, so byte order does not matter.
      uint64_t word;
      std::memcpy(&word, p + i, 8);
      if ((word & 0x8080808080808080ull) != 0) break;
      i += 8;
    }
    if (i >= n) break;
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    size_t length;
    unsigned char low = 0x80, high = 0xBF;  // bounds of the second byte
    // 0xC0 and 0xC1 could only start overlong forms of ASCII. They, stray continuation bytes and
    // everything above 0xF4 reach the final else.
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      if (b == 0xE0) low = 0xA0;   // no overlong forms
      if (b == 0xED) high = 0x9F;  // no surrogates
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      // A smaller second byte would encode a value below U+10000, which fits in three bytes.
      if (b == 0xF0) low = 0x90;
      if (b == 0xF4) high = 0x8F;  // nothing above U+10FFFF
    } else {
      return false;
    }
    // The length test comes first, so a sequence cut off at the end is refused before its bytes
    // are read.
    if (i + length > n || p[i + 1] < low || p[i + 1] > high) return false;
    for (size_t k = 2; k < length; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
    }
    i += length;
  }
  return true;
}

bool isHorizontalSpace(char32_t c) {
  if (c == '\t' || c == ' ') return true;
  if (c < 0x80) return false;
  // Takes the no-break space U+00A0, for example, but not the line separator U+2028, which has a
  // category of its own.
  return u_charType(static_cast<UChar32>(c)) == U_SPACE_SEPARATOR;
}

std::string_view trimHorizontalSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t next = begin;
    if (!isHorizontalSpace(decodeScalar(text, next))) break;
    begin = next;
  }
  size_t end = text.size();
  // Stopping at `begin` gives an empty view for text made only of spaces.
  while (end > begin) {
    // Step back to the start of the last scalar.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    size_t probe = start;
    char32_t c = decodeScalar(text, probe);
    // `probe` misses `end` when the tail is malformed: in "a" followed by a stray 0x80 the step
    // back lands on "a", whose decoding ends one byte early, and trimming stops.
    if (probe != end || !isHorizontalSpace(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool isAllLetters(std::string_view text) {
  if (text.empty()) return false;
  size_t offset = 0;
  while (offset < text.size()) {
    char32_t c = decodeScalar(text, offset);
    // Malformed bytes arrive as U+FFFD, which is not a letter, so they give false.
    if (!u_isalpha(static_cast<UChar32>(c))) return false;
  }
  return true;
}

// `offset` must be inside the text; there is no check before the first byte is read.
char32_t decodeScalar(std::string_view text, size_t& offset) {
  auto b = static_cast<unsigned char>(text[offset]);
  if (b < 0x80) {
    ++offset;
    return b;
  }
  int32_t i = static_cast<int32_t>(offset);
  UChar32 c = 0;
  U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), i, static_cast<int32_t>(text.size()), c);
  if (c < 0) {
    // Skips one byte, however far ICU had read, so that a valid character after a broken start is
    // still found.
    offset += 1;
    return 0xFFFD;
  }
  offset = static_cast<size_t>(i);
  return static_cast<char32_t>(c);
}

// Expects a Unicode scalar value and does not check for surrogates or larger numbers. U+00E9 takes
// the two-byte branch: 0xC0 | 0x03 and 0x80 | 0x29 give C3 A9.
std::string encodeScalar(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
  return out;
}

std::string composed(std::string_view text) {
  // ASCII is its own composed form.
  if (std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
    return std::string(text);
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  // The limit keeps three times the length plus one, the size of `normal` below, within the
  // int32_t that ICU takes.
  if (U_FAILURE(status) || text.size() > std::size_t(INT32_MAX) / 4) return std::string(text);
  int32_t length = 0;
  // Without a buffer this only measures. An overflow status is the expected answer, so it is let
  // through by name; malformed UTF-8 is a real failure and returns the text unchanged.
  u_strFromUTF8(nullptr, 0, &length, text.data(), static_cast<int32_t>(text.size()), &status);
  if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return std::string(text);
  std::u16string utf16(static_cast<std::size_t>(length), u'\0');
  status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), length, nullptr, text.data(), static_cast<int32_t>(text.size()), &status);
  if (U_FAILURE(status)) return std::string(text);

  // Composition never more than triples the length (Unicode's stated bound).
  std::u16string normal(utf16.size() * 3 + 1, u'\0');
  status = U_ZERO_ERROR;
  int32_t normalLength = unorm2_normalize(nfc, utf16.data(), static_cast<int32_t>(utf16.size()), normal.data(),
                                          static_cast<int32_t>(normal.size()), &status);
  if (U_FAILURE(status)) return std::string(text);
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair needs four for its two
  // units.
  std::string out(static_cast<std::size_t>(normalLength) * 3 + 1, '\0');
  int32_t outLength = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &outLength, normal.data(), normalLength, &status);
  if (U_FAILURE(status)) return std::string(text);
  out.resize(static_cast<std::size_t>(outLength));
  return out;
}

}  // namespace halcyte::unicode
