#include "BrowserBridges/tabs-input/guest_text_sanitizer.h"

#include <gtest/gtest.h>

#include "BrowserBridges/tabs-input/tab_info.h"

namespace halcyte {
namespace {

namespace S = GuestTextSanitizer;

std::string repeated(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

// Titles: references decoded once, forbidden scalars removed before
// whitespace is folded, lengths in user-perceived characters.
TEST(GuestTextSanitizer, CleansTitles) {
  const std::string flag = "\U0001F1E9\U0001F1EA";   // one character: two regional indicators
  const std::string thumb = "\U0001F44D\U0001F3FD";  // one character: emoji and skin tone
  const std::pair<std::string, std::string> cases[] = {
      {"Tom &amp; Jerry", "Tom & Jerry"},
      {"&#65;&#x42;&#X43;", "ABC"},
      {"&amp;lt;", "&lt;"},                    // not decoded twice
      {"&bogus; &#; &#x; &#xZZ; &#xD800; &#x110000; &#99999999999;", "&bogus; &#; &#x; &#xZZ; &#xD800; &#x110000; &#99999999999;"},
      {"a & b", "a & b"},                      // no semicolon after it
      {"&abcdefghijkl; &abcdefghijk;", "&abcdefghijkl; &abcdefghijk;"},  // too long, and not a name
      {"&hellip;&#0;end", "\u2026end"},       // U+0000 decoded, then removed
      {"two\nwords\tjoin", "twowordsjoin"},
      {"spaced \u00A0 \u2003 out", "spaced out"},
      {"   \u00A0\u3000 ", ""},
      {"", ""},
      {"a\u202Eevil\u200Bb\uFEFF\u2066c", "aevilbc"},
      {"e\u0301 &copy; &trade;", "e\u0301 \u00A9 \u2122"},
      {repeated("x", 100), repeated("x", 100)},
      {repeated("x", 101), repeated("x", 99) + "\u2026"},
      {repeated("e\u0301", 101), repeated("e\u0301", 99) + "\u2026"},  // combining marks stay with their letter
      {repeated(flag, 101), repeated(flag, 99) + "\u2026"},
      {repeated(thumb, 100), repeated(thumb, 100)},
      // The zero-width joiner is removed, so a joined sequence falls apart.
      {"\U0001F468\u200D\U0001F469", "\U0001F468\U0001F469"},
      {std::string("bad\xff") + "utf8", std::string("bad\xff") + "utf8"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(S::title(input), expected) << input;
}

// Addresses: stripped and trimmed, not decoded, kept in their case, and
// only with an allowed scheme.
TEST(GuestTextSanitizer, AcceptsOnlyAllowedAddresses) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"  https://example.com/a  ", "https://example.com/a"},
      {"HTTPS://EXAMPLE.COM/", "HTTPS://EXAMPLE.COM/"},
      {"ftp://files.example/x", "ftp://files.example/x"},
      {"http://exa\u200Bmple.com/\u202E", "http://example.com/"},
      {"https://a.example/?q=&amp;", "https://a.example/?q=&amp;"},
      {"example.com", std::nullopt},
      {":nothing", std::nullopt},
      {"1http://x", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"file:///etc/passwd", std::nullopt},
      {"ht tp://x", std::nullopt},
      {" \u00A0 ", std::nullopt},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(S::url(input), expected) << input;
}

TEST(TabInfo, EqualityIncludesFaviconBytes) {
  TabInfo a("t", "T", "https://x/", true, 1, std::string("\x89PNG"), false, false);
  TabInfo b = a;
  EXPECT_EQ(a, b);
  b.faviconPNG = std::string("\x89PNH");
  EXPECT_NE(a, b);
  b.faviconPNG.reset();
  EXPECT_NE(a, b);
  a.faviconPNG.reset();
  EXPECT_EQ(a, b);
  b.windowID.reset();
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace halcyte
