/*
 * Exercises the glob dialect end to end through `match`, and its two earlier steps through
 * `unixStyle` and `parse`. `expectAll` runs a table of rows under one delimiter list; an empty
 * list there selects the default one. The tables cover dotted names, paths and malformed input,
 * and the later tests look at the rewritten text, the tokens and patterns with very many possible
 * splits.
 */
#include "SandboxEngine/matching/rego_glob.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

// The texts are std::string so that a row can hold a NUL inside.
struct RegoCase {
  std::string pattern;
  std::string value;
  bool expected;
};

void expectAll(const std::vector<char32_t>& delimiters, const std::vector<RegoCase>& cases) {
  for (const auto& c : cases) {
    EXPECT_EQ(RegoGlob::match(c.pattern, delimiters, c.value), c.expected)
        << "pattern '" << c.pattern << "' value '" << c.value << "'";
  }
}

// Host-name style matching with the default delimiter list.
TEST(RegoGlobTest, DefaultDelimiterIsTheDot) {
  expectAll({}, {
                    {"*.b.c", "a.b.c", true},
                    {"*.b.c", ".b.c", true},
                    {"*.b.c", "x.a.b.c", false},
                    {"*.b.c", "b.c", false},
                    {"**.b.c", "a.b.c", true},
                    {"**.b.c", "x.y.b.c", true},
                    {"**.b.c", "b.c", false},
                    {"**", "anything.at/all", true},
                    {"**", "", true},
                    {"**", "a\nb", false},
                    {"api.*", "api.x", true},
                    {"api.*", "api.x.y", false},
                    {"api.**", "api.x.y", true},
                    {"api.**", "api.", true},
                    {"api.**", "api", false},
                    {"a.**.b", "a.x.y.b", true},
                    {"a.**.b", "a.b", false},
                    {"a**", "abc", true},
                    {"a**", "ab.c", false},
                    {"**a", "ba", true},
                    {"**a", "b.a", false},
                    {"x{a,}", "xa", true},
                    {"x{a,}", "x", false},
                    {"x{}", "x", true},
                    {"x{,}", "x", true},
                    {"{a,b.c}.d", "a.d", true},
                    {"{a,b.c}.d", "b.c.d", true},
                    {"[!a-c]x", "dx", true},
                    {"[!a-c]x", "bx", false},
                    {"[]]", "]", true},
                    {"[a-]", "-", true},
                    {"[-a]", "-", true},
                    {"[a-c-e]", "d", true},
                    {"a[.]b", "a.b", false},
                    {"a\\.b", "a.b", true},
                    {"a\\.b", "axb", false},
                    {"?", "\xC3\xA9", false},
                    {"??", "\xC3\xA9", true},
                    {"a?c", "a.c", false},
                    {"a,b", "a,b", true},
                    {"/x/*", "/x/a/b", true},
                    {"tools.{read,write}_*", "tools.write_file", true},
                    {"tools.{read,write}_*", "tools.exec", false},
                });
}

// Path and executable matching with "/" as the only delimiter.
TEST(RegoGlobTest, SlashDelimiterForPaths) {
  expectAll({U'/'}, {
                        {"/api/*", "/api/a", true},
                        {"/api/*", "/api/a/b", false},
                        {"/usr/bin/*", "/usr/bin/x/curl", false},
                        {"/api/**", "/api/", true},
                        {"/api/**", "/api/a/b", true},
                        {"/api/**", "/api", false},
                        {"/**", "/", true},
                        {"/**", "", false},
                        {"/usr/**/curl", "/usr/curl", true},
                        {"/usr/**/curl", "/usr/a/b/curl", true},
                        {"**/curl", "curl", true},
                        {"**/curl", "/usr/bin/curl", true},
                        {"/a/?", "/a/b", true},
                        {"/a/?", "/a/", false},
                        {"/a*", "/ab/c", false},
                        {"/a/b**", "/a/bcd", true},
                        {"/a/b**", "/a/b/c", false},
                        {"/a/**b", "/a/xb", true},
                        {"/a/**b", "/a/x/b", false},
                        {"**/", "any/thing", true},
                        {"**/**", "any/thing", true},
                        {"**/**", "a\nb", false},
                        {"a/**/**/b", "a/x/y/b", true},
                        {"a/**/**/b", "a/b", true},
                        {"/a/{**,x}", "/a/p/q", false},
                    });
}

// Malformed patterns and NUL never match, and never fail loudly.
TEST(RegoGlobTest, MalformedPatternsAndNulMatchNothing) {
  // The explicit lengths keep the NUL in the string; built from the bare literal it would end
  // there. "a}" does not even match itself, since a "}" without an open group is malformed.
  expectAll({}, {
                    {"a\\", "a\\", false},
                    {"[z-a]", "m", false},
                    {"{a", "a", false},
                    {"a}", "a}", false},
                    {"[abc", "a", false},
                    {std::string("a\0b", 3), std::string("a\0b", 3), false},
                    {"a*", std::string("a\0", 2), false},
                });
  EXPECT_FALSE(RegoGlob::parse("a}").has_value());
  // One level over the limit is refused and the limit itself is accepted, which pins the
  // comparison in `parse`.
  EXPECT_FALSE(RegoGlob::parse(std::string(RegoGlob::maxGroupDepth + 1, '{') +
                               std::string(RegoGlob::maxGroupDepth + 1, '}'))
                   .has_value());
  EXPECT_TRUE(RegoGlob::parse(std::string(RegoGlob::maxGroupDepth, '{') + std::string(RegoGlob::maxGroupDepth, '}'))
                  .has_value());
}

// The rewriting makes each delimiter a segment of its own; a listed ":" never separates.
TEST(RegoGlobTest, RewritesDelimitersIntoSeparatedSegments) {
  // The "/" is not listed here, so it becomes NUL, while the dot gets a "/" on either side.
  EXPECT_EQ(RegoGlob::unixStyle("a.b/c", {U'.'}), std::optional<std::string>(std::string("a/./b\0c", 7)));
  EXPECT_EQ(RegoGlob::unixStyle("a:b/c", {U'/', U':'}), std::optional<std::string>(std::string("a\0b/c", 5)));
  EXPECT_FALSE(RegoGlob::unixStyle(std::string("\0", 1), {U'.'}).has_value());
  // The ":" turns into NUL in both texts, so it still has to be present in the value.
  EXPECT_TRUE(RegoGlob::match("a:*", {U':'}, "a:b"));
  EXPECT_TRUE(RegoGlob::match("*-x", {U'.', U'-'}, "a-x"));
  // The value becomes "a/-/x", and the star cannot cross the first "/" to reach the "x".
  EXPECT_FALSE(RegoGlob::match("*x", {U'.', U'-'}, "a-x"));
}

// The double-star rules fold repeated "**" segments into one token.
TEST(RegoGlobTest, ParsesDoubleStarsIntoRecursiveTokens) {
  using Kind = RegoGlob::Token::Kind;
  // Dereferences the result unchecked, so it may be given only patterns that parse.
  auto kinds = [](std::string_view pattern) {
    std::vector<Kind> out;
    auto tokens = RegoGlob::parse(pattern);
    for (const auto& t : *tokens) out.push_back(t.kind);
    return out;
  };
  // Both "**" fold into the leading prefix, which takes its "/" along.
  EXPECT_EQ(kinds("**/**"), (std::vector<Kind>{Kind::recursivePrefix}));
  EXPECT_EQ(kinds("a/**/**"), (std::vector<Kind>{Kind::literal, Kind::recursiveSuffix}));
  EXPECT_EQ(kinds("a/**/**/b"), (std::vector<Kind>{Kind::literal, Kind::recursiveZeroOrMore, Kind::literal}));
  EXPECT_EQ(kinds("a**"), (std::vector<Kind>{Kind::literal, Kind::zeroOrMore, Kind::zeroOrMore}));
}

// Wildcard-heavy patterns against long values answer without exponential work.
TEST(RegoGlobTest, PathologicalPatternsAnswerWithoutBlowUp) {
  // There is neither a "b" nor a delimiter, so each star could end at any byte and all splits
  // fail.
  std::string value(2000, 'a');
  EXPECT_FALSE(RegoGlob::match("*a*a*a*a*a*a*a*a*a*a*b", {}, value));
  std::string pattern;
  for (int i = 0; i < 50; ++i) pattern += "**/";
  pattern += "x";
  std::string path;
  for (int i = 0; i < 1000; ++i) path += "s/";
  EXPECT_FALSE(RegoGlob::match(pattern, {U'/'}, path + "y"));
  EXPECT_TRUE(RegoGlob::match(pattern, {U'/'}, path + "x"));
  // The four groups allow 81 combinations but take at most 12 bytes together, so the state set
  // runs empty long before the 2000 bytes are read.
  EXPECT_FALSE(RegoGlob::match("{a,aa,aaa}{a,aa,aaa}{a,aa,aaa}{a,aa,aaa}b", {}, value));
}

}  // namespace
}  // namespace halcyte
