/*
 * Maps the case of UTF-8 texts, with a plain byte loop for ASCII and ICU for the rest. Both
 * functions return a new string and leave their input alone.
 */
#include "SandboxEngine/policy/text_case.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace halcyte::vizarovav {
namespace {

bool isASCII(std::string_view text) {
  for (unsigned char c : text) {
    if (c >= 0x80) return false;
  }
  return true;
}

}  // namespace

// ASCII texts, nearly every text a policy holds, skip the conversion to UTF-16.
std::string lowercased(std::string_view text) {
  std::string result(text);
  if (isASCII(text)) {
    for (char& c : result) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return result;
  }
  // ICU's toUTF8String appends, so the copy made above has to go first.
  result.clear();
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(result);
  return result;
}

// The result can be longer or shorter than the input: ICU's full mapping turns "ß" into "SS".
std::string uppercased(std::string_view text) {
  std::string result(text);
  if (isASCII(text)) {
    for (char& c : result) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return result;
  }
  result.clear();
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toUpper(icu::Locale::getRoot())
      .toUTF8String(result);
  return result;
}

}  // namespace halcyte::vizarovav
