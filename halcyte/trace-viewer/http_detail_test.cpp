/*
 * Checks the header, JSON and line-breaking helpers through their public functions, with no window
 * needed. The JSON cases run from a table in which each row says whether the text should change,
 * and one exact string then fixes the printed layout. The line-breaking test uses three-byte
 * characters, so that the limit falls inside one of them.
 */
#include "halcyte/trace-viewer/http_detail.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

TEST(HTTPDetail, HeadersSortByLowerCasedNameAndCopyAsLines) {
  TraceEvent::Headers headers = {{"b", "2"}, {"A", "1"}, {"c", "3"}, {"\xC3\x89tag", "4"}, {"Zed", "5"}};
  HeaderList sorted = sortedHeaders(headers);
  std::vector<std::string> names;
  for (const auto& [name, value] : sorted) names.push_back(name);
  // Raw byte order would put "Zed" before "b". The accented name comes last because its
  // lower-cased form still starts with byte 0xC3, above every ASCII letter.
  EXPECT_EQ(names, (std::vector<std::string>{"A", "b", "c", "Zed", "\xC3\x89tag"}));
  EXPECT_EQ(headersAsText({{"b", "2"}, {"A", "1"}, {"c", "3"}}), "A: 1\nb: 2\nc: 3");
  EXPECT_EQ(headersAsText({}), "");

  EXPECT_EQ(contentTypeFromHeaders(std::nullopt), std::nullopt);
  EXPECT_EQ(contentTypeFromHeaders(TraceEvent::Headers{{"Accept", "x"}}), std::nullopt);
  EXPECT_EQ(contentTypeFromHeaders(TraceEvent::Headers{{"CONTENT-TYPE", "application/json; charset=utf-8"}}),
            "application/json; charset=utf-8");
}

TEST(HTTPDetail, PrettyPrintsOnlyJSONObjectsAndArraysWithinTheLimits) {
  const std::optional<std::string> none;
  const std::optional<std::string> json = "application/json; charset=utf-8";
  struct Case {
    const char* name;
    std::string text;
    std::optional<std::string> hint;
    bool pretty;
  };
  // The last two rows isolate the limits: 10,000 brackets are far below the size limit and fail on
  // depth, while the long string is flat, valid JSON that is four bytes too large.
  const std::vector<Case> cases = {
      {"object with a JSON type", R"({"b":1,"a":2})", json, true},
      {"array after blanks, no type", "  [1,2]", none, true},
      {"after line breaks", "\r\n\t{\"a\":1}", none, true},
      {"ndjson", "{\"a\":1}\n{\"a\":2}", std::string("application/x-ndjson"), false},
      {"brace but not JSON", "{not json", none, false},
      {"fragment with a JSON type", "\"text\"", json, false},
      {"number with a JSON type", "42", json, false},
      {"plain text", "hello", none, false},
      {"nested too deeply", std::string(5000, '[') + std::string(5000, ']'), none, false},
      {"too large", "[\"" + std::string(kMaxPrettyPrintedBytes, 'x') + "\"]", none, false},
  };
  for (const auto& c : cases) {
    std::string shown = prettyText(c.text, c.hint);
    // "Pretty" is judged by the text having changed, so a row marked true must not already be in
    // printed form.
    EXPECT_EQ(shown != c.text, c.pretty) << c.name;
  }
  // Keys are sorted at both levels, and an empty array stays on one line.
  EXPECT_EQ(prettyText(R"({"b":1,"a":{"d":[],"c":true}})", json),
            "{\n  \"a\": {\n    \"c\": true,\n    \"d\": []\n  },\n  \"b\": 1\n}");
  EXPECT_TRUE(isJSON("x", std::string("TEXT/JSON")));
  EXPECT_FALSE(isJSON("", none));
}

TEST(HTTPDetail, BreaksOnlyOverlongLinesAndNeverInsideACharacter) {
  EXPECT_EQ(withLongLinesBroken("short\nlines"), "short\nlines");
  std::string exact(kMaxShownLineBytes, 'x');
  // A line of exactly the limit gets no extra break, and the line feed restarts the count.
  EXPECT_EQ(withLongLinesBroken(exact + "\n" + exact), exact + "\n" + exact);
  std::string euros;
  while (euros.size() < 2 * kMaxShownLineBytes + 10) euros += "\xE2\x82\xAC";
  std::string shown = withLongLinesBroken(euros);
  std::size_t start = 0;
  for (std::size_t end = shown.find('\n'); ; end = shown.find('\n', start)) {
    std::string_view line = std::string_view(shown).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A break may wait for up to two continuation bytes of a euro sign, hence the allowance of 2.
    EXPECT_LE(line.size(), kMaxShownLineBytes + 2);
    EXPECT_EQ(line.size() % 3, 0u);  // whole euro signs
    if (end == std::string::npos) break;
    start = end + 1;
  }
  // The input is 1337 signs, 4011 bytes. With a limit of 2000, breaks come after 2001 and 4002
  // bytes, which leaves 9 bytes and adds two line feeds.
  EXPECT_EQ(shown.size() - euros.size(), 2u);
}

}  // namespace
}  // namespace halcyte
