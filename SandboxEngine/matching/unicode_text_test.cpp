// Capping a text at a number of user-perceived characters.

#include "SandboxEngine/matching/unicode_text.h"

#include <gtest/gtest.h>

namespace halcyte::unicode {
namespace {

TEST(UnicodeTextTest, PrefixLengthCountsWholeCharacters) {
  struct Case {
    std::string text;
    std::size_t count, length;
  };
  const std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  const std::vector<Case> cases = {
      {"abc", 0, 0},
      {"abc", 2, 2},
      {"abc", 9, 3},
      {"a\r\nb", 2, 3},                        // CR LF is one character
      {"e\u0301x", 1, 3},                      // a letter and its combining mark
      {family + "z", 1, family.size()},        // an emoji sequence
      {"\xff\xfe" "a", 2, 2},                  // malformed bytes: one each
      {"", 5, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(characterPrefixLength(c.text, c.count), c.length) << c.text << " " << c.count;
    EXPECT_LE(c.length, c.text.size());
  }
}

}  // namespace
}  // namespace halcyte::unicode
