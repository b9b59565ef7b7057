#include "halcyte/trace-viewer/folded_text.h"

#include <unicode/ucasemap.h>

#include <memory>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

bool isASCII(std::string_view text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::string withReplacementCharacters(std::string_view text) {
  if (unicode::isValidUTF8(text)) return std::string(text);
  std::string repaired;
  repaired.reserve(text.size() + 8);
  for (std::size_t offset = 0; offset < text.size();) repaired += unicode::encodeScalar(unicode::decodeScalar(text, offset));
  return repaired;
}

std::string caseFolded(const std::string& text) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", U_FOLD_CASE_DEFAULT, &status),
                                                             ucasemap_close);
  if (U_FAILURE(status)) return text;
  std::string folded(text.size() + text.size() / 2 + 4, '\0');
  status = U_ZERO_ERROR;
  int32_t length = ucasemap_utf8FoldCase(map.get(), folded.data(), static_cast<int32_t>(folded.size()), text.data(),
                                         static_cast<int32_t>(text.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    folded.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = ucasemap_utf8FoldCase(map.get(), folded.data(), static_cast<int32_t>(folded.size()), text.data(),
                                   static_cast<int32_t>(text.size()), &status);
  }
  if (U_FAILURE(status)) return text;
  folded.resize(static_cast<std::size_t>(length));
  return folded;
}

}  // namespace

std::string foldedForSearch(std::string_view text) {
  if (isASCII(text)) {
    std::string lower(text);
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
  }
  return unicode::composed(caseFolded(withReplacementCharacters(text)));
}

}  // namespace halcyte
