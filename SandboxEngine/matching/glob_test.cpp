/*
 * Checks the glob matcher at three levels: whole strings through `match`, lists of segments
 * through `segmentsMatch`, and the characters of one segment through `segmentMatch`. The table
 * tests walk rows of pattern, subject and expected answer with EXPECT, so a wrong row prints its
 * pair and the rows after it still run. Rows for `segmentMatch` are first cut up by
 * `unicode::characters`, since that function takes characters, not bytes.
 */
#include "SandboxEngine/matching/glob.h"

#include <gtest/gtest.h>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {
namespace {

struct GlobCase {
  const char* pattern;
  const char* subject;
  // nullopt leaves both texts unsplit, which lets "*" cross "/" and ".".
  std::optional<char32_t> separator;
  bool caseInsensitive;
  bool expected;
};

// The separator rules, "**" as one or more whole segments, and case folding.
TEST(GlobTest, MatchesWithAndWithoutSeparator) {
  const GlobCase cases[] = {
      {"*.example.com", "A.Example.com", U'.', true, true},
      {"*.example.com", "A.Example.com", U'.', false, false},
      {"*.example.com", "a.b.example.com", U'.', false, false},
      {"**.example.com", "a.b.example.com", U'.', false, true},
      {"**.example.com", "a.example.com", U'.', false, true},
      {"**.example.com", "example.com", U'.', false, false},
      {"a.*", "a.", U'.', false, true},
      {"/api/*", "/api/a/b", std::nullopt, false, true},
      {"/api/**", "/api/a/b", std::nullopt, false, true},
      {"/api/*", "/api/a/b", U'/', false, false},
      {"/api/**", "/api/a/b", U'/', false, true},
      {"/api/**", "/api", U'/', false, false},
      {"/a/x**y/b", "/a/xzzy/b", U'/', false, true},
      {"ÉCOLE.fr", "école.FR", U'.', true, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Glob::match(c.pattern, c.subject, c.separator, c.caseInsensitive), c.expected)
        << c.pattern << " vs " << c.subject;
  }
}

// Wildcards, "?" and the bracket-class rules of a single segment.
TEST(GlobTest, SegmentMatchReadsClassesAndWildcards) {
  struct Case {
    const char* pattern;
    const char* subject;
    bool expected;
  };
  const Case cases[] = {
      {"[a-c]x", "bx", true},     {"[!a-c]x", "bx", false},  {"[!a-c]x", "dx", true},
      {"[]", "[]", true},         {"[]", "a", false},        {"[!]", "z", true},
      {"[!]", "é", true},         {"a[", "a[", true},        {"a[", "ab", false},
      {"a*b?", "ab1", true},      {"a*b?", "axxb2", true},   {"a*b?", "ab", false},
      {"[-a]", "-", true},        {"[a-]", "-", true},       {"[^x]", "y", true},
      {"?", "é", true},           {"??", "é", false},        {"*", "", true},
      {"[à-é]", "è", true},       {"[à-é]", "e", false},
  };
  for (const auto& c : cases) {
    // The views point into the row's string literals, so they stay valid for the match.
    auto pattern = unicode::characters(c.pattern);
    auto subject = unicode::characters(c.subject);
    EXPECT_EQ(Glob::segmentMatch(pattern, subject), c.expected) << c.pattern << " vs " << c.subject;
  }
}

// A decomposed accent is one character, so "?" takes it whole.
TEST(GlobTest, QuestionMarkTakesAWholeGraphemeCluster) {
  // The two escaped bytes are U+0301, so the subject has five scalars but four characters, and a
  // second "?" finds nothing to take.
  EXPECT_TRUE(Glob::match("caf?", "cafe\xCC\x81", std::nullopt, false));
  EXPECT_FALSE(Glob::match("caf??", "cafe\xCC\x81", std::nullopt, false));
}

// The segment-list form used by the boundary check.
TEST(GlobTest, SegmentsMatchNeedsAtLeastOneSegmentForDoubleStar) {
  EXPECT_TRUE(Glob::segmentsMatch({"**", "b"}, {"x", "y", "b"}));
  EXPECT_FALSE(Glob::segmentsMatch({"**", "b"}, {"b"}));
  // "x**" is not exactly "**", so it stays within one segment and acts like "x*".
  EXPECT_TRUE(Glob::segmentsMatch({"a", "x**"}, {"a", "xyz"}));
  EXPECT_TRUE(Glob::segmentsMatch({}, {}));
  EXPECT_FALSE(Glob::segmentsMatch({}, {"a"}));
}

// Patterns that make naive backtracking exponential still answer (quickly).
TEST(GlobTest, PathologicalPatternsAnswerWithoutBlowUp) {
  // No "b" occurs, so every way of sharing the letters among the stars fails.
  std::string subject(200, 'a');
  EXPECT_FALSE(Glob::match("*a*a*a*a*a*a*a*a*b", subject, std::nullopt, false));
  std::string pattern;
  for (int i = 0; i < 40; ++i) pattern += "**/";
  pattern += "x";
  std::string path;
  for (int i = 0; i < 200; ++i) path += "s/";
  path += "y";
  EXPECT_FALSE(Glob::match(pattern, path, U'/', false));
  EXPECT_TRUE(Glob::match(pattern, path.substr(0, path.size() - 1) + "x", U'/', false));
}

}  // namespace
}  // namespace halcyte
