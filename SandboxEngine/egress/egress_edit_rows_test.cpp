/*
 * Checks the way from policy text to editable rows and back. Text is parsed, turned into rows by
 * editRows and written out by pfText, which must agree with serialize for rows nobody touched.
 * Rows built by hand then show how each cell enters its line without being validated, and parsing
 * the outcome shows that faults surface there, with a line number.
 */
#include <gtest/gtest.h>

#include "SandboxEngine/egress/egress_policy.h"

namespace halcyte {
namespace {

using P = EgressPolicy;
using Row = P::EditRow;

// Rows made from rules and left alone write exactly what serialize() writes.
TEST(EgressEditRowsTest, UnchangedRowsGiveTheSerializedText) {
  auto parsed = P::parse(
      "allow tcp *.example.com:443,8000-8080\n"
      "allow web api.example.com read-only #@until=1700000000\n"
      "#@off deny udp 10.0.0.0/8\n"
      "allow any 192.168.1.10 #@until=stop\n"
      "deny web 0.0.0.0/0 GET,POST\n"
      "allow tcp 10.0.0.0/32\n"
      "default deny");
  ASSERT_TRUE(parsed.ok());
  const P& policy = parsed.value();
  auto rows = policy.editRows();
  // The default line becomes no row and is handed to pfText as its second argument, while the
  // switched-off rule still gets one.
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[0].host, "*.example.com");
  EXPECT_EQ(rows[0].ports, "443,8000-8080");
  EXPECT_EQ(rows[1].methods, "read-only");
  EXPECT_EQ(rows[2].host, "10.0.0.0/8");
  EXPECT_EQ(rows[4].host, "0.0.0.0/0");
  EXPECT_EQ(rows[5].host, "10.0.0.0");
  EXPECT_EQ(P::pfText(rows, policy.defaultAction == P::DefaultAction::allow), policy.serialize());
  EXPECT_NE(rows, policy.editRows());  // every row gets a new id
  // A copy takes the id along, so it equals its source although freshly made rows do not.
  Row copy = rows[0];
  EXPECT_EQ(copy, rows[0]);
}

// Cells pass into the text as the editor left them, with the documented trims.
TEST(EgressEditRowsTest, BuildsLinesFromCells) {
  struct Case {
    Row row;
    const char* line;  // nullptr: no line
  };
  // A blank host gives no line, and an empty protocol is written as any. Methods are kept only
  // when the protocol is exactly web, so " web" loses its GET. ANY and * stand for no port list.
  // The stop flag wins over the time 5.0, and times round down: 1700000000.9 gives 1700000000 and
  // -0.5 gives -1.
  const Case cases[] = {
      {Row("allow", "tcp", " \t ", "80", "GET", true, std::nullopt, false), nullptr},
      {Row("allow", "", "example.com", "", "", true, std::nullopt, false), "allow any example.com"},
      {Row("allow", " web", "example.com", "", "GET", true, std::nullopt, false), "allow  web example.com"},
      {Row("allow", "tcp", "example.com", "", "GET", true, std::nullopt, false), "allow tcp example.com"},
      {Row("allow", "web", "example.com", " GET,POST ", " GET ", true, std::nullopt, false),
       "allow web example.com:GET,POST GET"},
      {Row("allow", "tcp", "example.com", "ANY", "", true, std::nullopt, false), "allow tcp example.com"},
      {Row("allow", "tcp", "example.com", "*", "", true, std::nullopt, false), "allow tcp example.com"},
      {Row("allow", "tcp", "example.com", "80,8000-8080", "", true, std::nullopt, false),
       "allow tcp example.com:80,8000-8080"},
      {Row("allow", "tcp", "x", "", "", true, 5.0, true), "allow tcp x #@until=stop"},
      {Row("allow", "tcp", "example.com", "", "", false, 1700000000.9, false),
       "#@off allow tcp example.com #@until=1700000000"},
      {Row("allow", "tcp", "x", "", "", true, -0.5, false), "allow tcp x #@until=-1"},
      {Row("allow", "tcp", "a\nb", "", "", true, std::nullopt, false), "allow tcp a\nb"},
  };
  for (const auto& c : cases) {
    // The default line is written even when the row gives none.
    std::string expected = c.line ? std::string(c.line) + "\ndefault deny" : "default deny";
    EXPECT_EQ(P::pfText({c.row}, false), expected) << c.row.host;
  }
  EXPECT_EQ(P::pfText({}, true), "default allow");
  EXPECT_TRUE(P().editRows().empty());
}

// A fault in a row surfaces as the parser's error on that row's line.
TEST(EgressEditRowsTest, FaultsAreReportedOnTheRowsLine) {
  std::vector<Row> rows{Row("allow", "tcp", "a.example", "", "", true, std::nullopt, false),
                        Row("allow", "tcp", "", "", "", true, std::nullopt, false),
                        Row("allow", "tcp", "b.example", "99999", "", true, std::nullopt, false)};
  auto result = P::parse(P::pfText(rows, true));
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error(), (P::ParseError{2, "bad port '99999'"}));
  EXPECT_TRUE(P::defaultAllow(""));
  EXPECT_FALSE(P::defaultAllow("default deny"));
  // Empty text counts as default allow, and so does this one once "permit x" follows the default
  // line.
  EXPECT_TRUE(P::defaultAllow("default deny\npermit x"));
}

}  // namespace
}  // namespace halcyte
