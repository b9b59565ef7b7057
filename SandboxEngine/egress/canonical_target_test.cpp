/*
 * Tests canonicalisation with fixed tables and random targets, and path selection on its own. The
 * tables pair each target with its canonical path or with the exact message of its refusal. The
 * random test has no expected answers to compare with; it checks properties instead, such as that
 * an accepted path comes back unchanged from a second pass.
 */
#include "SandboxEngine/egress/canonical_target.h"

#include <gtest/gtest.h>

#include <random>

namespace halcyte {
namespace {

using C = CanonicalTarget;

// Dot segments, slashes, parameters, escapes and absolute form.
TEST(CanonicalTargetTest, CanonicalisesPaths) {
  struct Case {
    std::string target;
    bool allowEncodedSlash;
    std::string path;
  };
  // An escape acts as the character it stands for: "%2E%2E" climbs like "..", and "%3B" starts a
  // parameter like ';'. The encoded slash is the exception, staying inside its segment as "%2F".
  const Case cases[] = {
      {"/a/./b/../c", false, "/a/c"},   {"/a/b/", false, "/a/b/"},      {"/a/b/.", false, "/a/b/"},
      {"/a/b/..", false, "/a/"},        {"//a///b", false, "/a/b"},     {"", false, "/"},
      {"?x=1", false, "/"},             {"/a/%2E%2E/b", false, "/b"},   {"/a;v=1/b;x", false, "/a/b"},
      {"/a%3Bb", false, "/a"},          {"/a%2fb", true, "/a%2Fb"},     {"/caf%c3%a9", false, "/caf%C3%A9"},
      {"/%7Euser", false, "/~user"},    {"/a b", false, "/a%20b"},      {"/%41", false, "/A"},
      {"/%25", false, "/%25"},          {"ws://h:8080/x/y?q=1", false, "/x/y"}, {"ftp://h", false, "/"},
      {"/a/..", false, "/"},            {"/\"<>", false, "/%22%3C%3E"},
  };
  for (const auto& c : cases) {
    auto result = C::canonicalize(c.target, c.allowEncodedSlash);
    // Ends the test on a refusal, because the next line reads the path of a successful result.
    ASSERT_TRUE(result.ok()) << c.target << ": " << result.error().message;
    EXPECT_EQ(result->path, c.path) << c.target;
  }
  EXPECT_EQ(C::canonicalize("ws://h:8080/x/y?q=1", false)->query, (C::QueryMap{{"q", {"1"}}}));
}

// Every refusal, each with its message.
TEST(CanonicalTargetTest, RefusesUnsafeTargets) {
  struct Case {
    std::string target;
    bool allowEncodedSlash;
    std::string message;
  };
  const std::string control = "request-target contains a null or control byte";
  // The row "/\xC3\xA9#x" breaks two rules and fixes which is reported: the raw byte, not the
  // fragment. The row with a null byte has to state its length of 4, since a string made from the
  // bare literal would end at "/a" and be accepted.
  const Case cases[] = {
      {"/..", false, "request-target's `..` segment would escape the path root"},
      {"/%2e%2e/x", false, "request-target's `..` segment would escape the path root"},
      {"/a%2fb", false, "request-target contains an encoded '/' (%2F) which is not allowed on this endpoint"},
      {"/a%2F..%2Fb", true, "request-target still contains a `.`/`..` segment after canonicalization"},
      {"/\xC3\xA9", false, "request-target contains raw non-ASCII bytes; non-ASCII must be percent-encoded"},
      {"/\xC3\xA9#x", false, "request-target contains raw non-ASCII bytes; non-ASCII must be percent-encoded"},
      {"/a\tb", false, control},
      {std::string("/a\0b", 4), false, control},
      {"/%00", false, control},
      {"/%7F", false, control},
      {"/a%4", false, "request-target contains an invalid percent-encoded sequence"},
      {"/a%G1", false, "request-target contains an invalid percent-encoded sequence"},
      {"/x#top", false, "request-target contains a fragment"},
      {"/x?a=1#top", false, "request-target contains a fragment"},
      {"*", false, "request-target is not a valid origin-form path"},
      {"h:443", false, "request-target is not a valid origin-form path"},
      {"/" + std::string(4096, 'a'), false, "request-target exceeds the configured maximum length"},
      {"/?a=%FF", false, "Invalid percent-encoding in query component"},
      {"/?a=%G0", false, "Invalid percent-encoding in query component"},
      {"/?%=1", false, "Invalid percent-encoding in query component"},
  };
  for (const auto& c : cases) {
    auto result = C::canonicalize(c.target, c.allowEncodedSlash);
    ASSERT_FALSE(result.ok()) << c.target;
    EXPECT_EQ(result.error().message, c.message) << c.target;
  }
  // The slash and 4095 letters make exactly 4096 bytes, the longest path accepted; the table's
  // refused row is one byte longer.
  EXPECT_TRUE(C::canonicalize("/" + std::string(4095, 'a'), false).ok());
  // The query doesn't count towards the length limit.
  EXPECT_TRUE(C::canonicalize("/a?" + std::string(5000, 'q'), false).ok());
  EXPECT_FALSE(C::canonicalPath("/..", false).has_value());
}

TEST(CanonicalTargetTest, DecodesTheQuery) {
  auto result = C::canonicalize("/p?a=1&a=2&b&&=v&c=x+y%21&d=%0A", false);
  ASSERT_TRUE(result.ok());
  // The empty piece between the two '&' adds nothing, while "=v" counts as a parameter with an
  // empty name.
  EXPECT_EQ(result->query,
            (C::QueryMap{{"a", {"1", "2"}}, {"b", {""}}, {"", {"v"}}, {"c", {"x y!"}}, {"d", {"\n"}}}));
  // A bare '?' gives an empty map, not a parameter with an empty name.
  EXPECT_TRUE(C::canonicalize("/p?", false)->query.empty());
}

TEST(CanonicalTargetTest, SelectsPathsBySelector) {
  EXPECT_TRUE(C::pathSelector(std::nullopt, "/x"));
  EXPECT_TRUE(C::pathSelector("", "/x"));
  EXPECT_TRUE(C::pathSelector("/**", "/x"));
  EXPECT_TRUE(C::pathSelector("/api/**", "/api"));
  EXPECT_TRUE(C::pathSelector("/api/**", "/api/x/y"));
  // Sharing the base's letters isn't enough; a slash has to follow them.
  EXPECT_FALSE(C::pathSelector("/api/**", "/apix"));
  EXPECT_TRUE(C::pathSelector("/api/*", "/api/x/y"));
  EXPECT_TRUE(C::pathSelector("/a/**/b", "/a/x/y/b"));
  // '?' stands for one character, and "xy" has two.
  EXPECT_FALSE(C::pathSelector("/a/?", "/a/xy"));
}

// Canonical output is a fixed point and never holds what canonical form forbids.
TEST(CanonicalTargetTest, CanonicalFormIsStable) {
  // The fixed seed draws the same targets on each run, so a failure can be repeated.
  std::mt19937 random(7);
  // Characters are drawn singly, not as whole escapes, so broken escapes turn up as well as
  // complete ones. Those that occur several times here, such as '%', '.' and '/', are drawn more
  // often.
  const std::string alphabet = "/./../%2e%2E%2f%2F%25%3b;a%41%c3%a9 ~!*?&=+#\x01\x7f\xc3";
  int accepted = 0;
  for (int n = 0; n < 20000; ++n) {
    std::string target = "/";
    // Gives 0 to 23, so a target has at most 24 bytes. Even if escaping tripled that, the second
    // pass would stay far below the path limit.
    size_t length = random() % 24;
    for (size_t i = 0; i < length; ++i) target.push_back(alphabet[random() % alphabet.size()]);
    for (bool allowSlash : {false, true}) {
      auto once = C::canonicalize(target, allowSlash);
      if (!once) continue;
      ++accepted;
      const std::string& path = once->path;
      // Uses the same flag as the first pass, since a path holding "%2F" would otherwise be
      // refused.
      auto twice = C::canonicalize(path, allowSlash);
      ASSERT_TRUE(twice.ok()) << target << " -> " << path;
      EXPECT_EQ(twice->path, path) << target;
      EXPECT_EQ(path.find("/./"), std::string::npos) << target;
      EXPECT_EQ(path.find("/../"), std::string::npos) << target;
      // The searches above need a slash after the dots, so a dot segment at the very end takes
      // these two checks.
      EXPECT_FALSE(path.size() >= 2 && path.compare(path.size() - 2, 2, "/.") == 0) << target;
      EXPECT_FALSE(path.size() >= 3 && path.compare(path.size() - 3, 3, "/..") == 0) << target;
      for (size_t i = 0; i < path.size(); ++i) {
        auto b = static_cast<unsigned char>(path[i]);
        EXPECT_TRUE(b > 0x20 && b < 0x7F) << target;
        if (b == '%') {
          // Stops the test if the escape is cut short, before the next check reads its two digits.
          ASSERT_LT(i + 2, path.size());
          EXPECT_TRUE(std::isxdigit(path[i + 1]) && !std::islower(path[i + 1]) && std::isxdigit(path[i + 2]) &&
                      !std::islower(path[i + 2]))
              << target;
        }
      }
    }
  }
  // Refused targets skip all the checks above, so without this count a canonicaliser that refused
  // everything would pass.
  EXPECT_GT(accepted, 1000);
}

}  // namespace
}  // namespace halcyte
