/*
 * Checks the form-data functions with small bodies and fields whose results are written out by
 * hand. The first test covers parsing, the second feeds a hand-made parameter map to
 * compareFields, and the third checks that masking changes nothing but the secret values.
 */
#include "halcyte/trace-viewer/form_data.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

TEST(FormData, ReadsPostBodies) {
  const std::optional<std::string> none;
  // The mixed case and the charset parameter make the content type pass through both lower-casing
  // and the cut at ';'.
  const std::optional<std::string> urlencoded = "Application/X-WWW-Form-Urlencoded; charset=UTF-8";
  struct Case {
    std::string body;
    std::optional<std::string> contentType;
    PostParams params;
  };
  // "[1,2]" does not start with '{', and "{not json" does but fails to parse; both are then read
  // as form data, where the lack of an '=' leaves no parameters.
  const std::vector<Case> cases = {
      {"a=1&a=2", none, {{"a", "2"}}},
      {"name=John+Smith", none, {{"name", "John+Smith"}}},
      {"name=John+Smith", urlencoded, {{"name", "John Smith"}}},
      {"plus=%2B", urlencoded, {{"plus", "+"}}},
      {"user=%E2%82%AC", none, {{"user", "€"}}},
      {"user=%ZZ", none, {{"user", "%ZZ"}}},
      {"user=%FF", none, {{"user", "%FF"}}},  // decodes to invalid UTF-8
      {"user=%4", none, {{"user", "%4"}}},
      {"token=a=b", none, {{"token", "a=b"}}},
      {"=x=1", none, {{"x", "1"}}},
      {"&&a=1&&", none, {{"a", "1"}}},
      {"flag&a=", none, {{"a", ""}}},
      {"", none, {}},
      {R"({"user":"ada","n":2,"ok":true,"z":null,"o":{"k":[1]}})", none,
       {{"user", "ada"}, {"n", "2"}, {"ok", "true"}, {"z", "null"}, {"o", R"({"k":[1]})"}}},
      {R"(  {"q":"a=b&c"})", urlencoded, {{"q", "a=b&c"}}},
      {"[1,2]", none, {}},
      {"{not json", none, {}},
  };
  // Streaming the body into the message shows which case failed.
  for (const auto& c : cases) EXPECT_EQ(parsePostParams(c.body, c.contentType), c.params) << c.body;
}

TEST(FormData, ComparesFieldsAndMasksPasswordsEverywhere) {
  using State = FieldComparison::State;
  std::vector<TraceEvent::FormFieldSnapshot> fields = {
      {"a", "text", "1"},
      {"user", "text", "caf\xC3\xA9"},             // composed é
      {"pin", "Password", "s3cre\xCC\x81"},       // 5 characters, the last of two code points
      {"missing", "text", "x"},
      {"Case", "text", "v"},
  };
  // "missing" has no entry and "case" differs from the field "Case" only by its capital, so both
  // fields must come out as notSent.
  PostParams sent = {{"a", "2"}, {"user", "cafe\xCC\x81"}, {"pin", "hashed"}, {"case", "v"}};
  auto rows = compareFields(fields, sent);
  // ASSERT ends the test here on a wrong count, before the indexing below could run past the end.
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].state, State::changed);
  EXPECT_EQ(rows[0].sentValue, "2");
  EXPECT_EQ(rows[1].state, State::matched);  // canonically equivalent
  EXPECT_EQ(rows[2].state, State::changed);
  // The bullet counts differ, five for the form value and six for "hashed", because each value is
  // masked by its own length.
  EXPECT_EQ(rows[2].formValue, "•••••");
  EXPECT_EQ(rows[2].sentValue, "••••••");
  EXPECT_EQ(rows[3].state, State::notSent);
  EXPECT_EQ(rows[3].sentValue, std::nullopt);
  EXPECT_EQ(rows[4].state, State::notSent);  // names are case-sensitive
}

// The Request tab's body hides what the Form Fields tab hides: the sent value
// of each parameter named like a password field, however the name is
// escaped; everything else stays as sent.
TEST(FormData, MasksPasswordsInTheBodyAsSent) {
  // The space in the name allows it to be sent as "pass+word" or "pass%20word", and the upper-case
  // type checks that password fields are found whatever their case.
  std::vector<TraceEvent::FormFieldSnapshot> fields = {{"user", "text", "ada"}, {"pass word", "PASSWORD", "hunter2"}};
  const std::optional<std::string> form = "application/x-www-form-urlencoded";
  struct Case {
    std::string body;
    std::optional<std::string> contentType;
    std::string shown;
  } cases[] = {
      {"user=ada&pass+word=h%C3%A9llo&next=%2F", form, "user=ada&pass+word=•••••&next=%2F"},
      {"pass%20word=abc&&=pass%20word=xy&", std::nullopt, "pass%20word=•••&&=pass%20word=••&"},
      {"pass+word=abc", std::nullopt, "pass+word=abc"},  // "+" is no space in a body not sent as a form
      {"user=ada&user2=x", form, "user=ada&user2=x"},
      {R"({"user":"ada","pass word":"s3cret","n":1})", std::nullopt, R"({"n":1,"pass word":"••••••","user":"ada"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskedPostData(c.body, c.contentType, fields), c.shown) << c.body;
  // The same body and content type with no password field must come back untouched.
  EXPECT_EQ(maskedPostData("pass+word=abc", form, {{"user", "text", "ada"}}), "pass+word=abc") << "no password field";
}

}  // namespace
}  // namespace halcyte
