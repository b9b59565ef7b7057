/*
 * Prepares text for case-insensitive search and lets ASCII text be searched without a copy.
 * foldedForSearch lower-cases ASCII text directly; other text is repaired to valid UTF-8, folded
 * by ICU and then composed, each step working on the result of the one before.
 * containsIgnoringASCIICase lowers only the text's side, so its query must already be folded.
 */
#include "halcyte/trace-viewer/folded_text.h"

#include <unicode/ucasemap.h>

#include <memory>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

std::string withReplacementCharacters(std::string_view text) {
  if (unicode::isValidUTF8(text)) return std::string(text);
  std::string repaired;
  repaired.reserve(text.size() + 8);
  // decodeScalar moves offset forward itself, so the loop has no increment of its own.
  for (std::size_t offset = 0; offset < text.size();) repaired += unicode::encodeScalar(unicode::decodeScalar(text, offset));
  return repaired;
}

std::string caseFolded(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                             ucasemap_close);
  if (U_FAILURE(status)) return text;
  // A first guess at the folded size: 10 bytes of text get 10 + 5 + 4 = 19. If that is too short,
  // ICU reports the length it needs and the second call runs with exactly that much.
  std::string folded(text.size() + text.size() / 2 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8FoldCase(map.get(), folded.data(), static_cast<int32_t>(folded.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    folded.resize(static_cast<std::size_t>(length));
    // ICU functions return at once when handed a failed status, so the overflow must be cleared
    // before the retry.
    status = U_ZERO_ERROR;
    length = ucasemap_utf8FoldCase(map.get(), folded.data(), static_cast<int32_t>(folded.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return text;
  folded.resize(static_cast<std::size_t>(length));
  return folded;
}

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

bool isASCII(std::string_view text) {
  for (char c : text) {
    // Where char is signed, bytes from 0x80 up are negative and would pass the comparison without
    // the cast.
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

bool containsIgnoringASCIICase(std::string_view text, std::string_view foldedQuery) {
  if (foldedQuery.empty()) return true;
  if (foldedQuery.size() > text.size()) return false;
  // Each candidate starts where the query's first letter stands in either case.
  char first = foldedQuery.front();
  char upper = first >= 'a' && first <= 'z' ? static_cast<char>(first - 'a' + 'A') : first;
  std::string_view rest = foldedQuery.substr(1);
  // The size check above keeps this subtraction from wrapping below zero.
  const std::size_t last = text.size() - foldedQuery.size();
  for (std::size_t i = 0; i <= last; ++i) {
    std::size_t lower = text.find(first, i);
    std::size_t capital = upper == first ? std::string_view::npos : text.find(upper, i);
    // npos is the largest size_t, so min picks whichever case occurs, and gives npos only when
    // neither does. For "ab" in "aXAB", i stops at 0, fails on 'X', then jumps to 2 and matches.
    i = std::min(lower, capital);
    if (i == std::string_view::npos || i > last) return false;
    bool same = true;
    for (std::size_t k = 0; k < rest.size(); ++k) {
      if (asciiLower(text[i + 1 + k]) != rest[k]) {
        same = false;
        break;
      }
    }
    if (same) return true;
  }
  return false;
}

std::string foldedForSearch(std::string_view text) {
  if (isASCII(text)) {
    std::string lower(text);
    for (char& c : lower) c = asciiLower(c);
    return lower;
  }
  return unicode::composed(caseFolded(withReplacementCharacters(text)));
}

}  // namespace halcyte
