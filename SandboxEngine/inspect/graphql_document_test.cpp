/*
 * Exercises the GraphQL document reader through its two entry points: operations, which reduces a
 * document to a type, a name and a root field list per operation, and tokenize, which yields the
 * token stream beneath it. Two tests walk tables of small documents, one for results and one for
 * error texts; the others compare a full token list and generate very deep documents. Error texts
 * are compared whole, so a change of wording in the reader has to be repeated here.
 */
#include "SandboxEngine/inspect/graphql_document.h"

#include <gtest/gtest.h>

namespace halcyte {
namespace {

using Operation = VizaRovavPolicy::GraphQLOperation;
using Tokens = std::vector<GraphQLDocument::Token>;
using Kind = GraphQLDocument::Token::Kind;

// A successful parse maps to "<parsed>", so a document that should fail but does not shows up as a
// plain text mismatch, and error() is read only when there is one.
std::string errorOf(std::string_view text) {
  auto result = GraphQLDocument::operations(text);
  return result ? std::string("<parsed>") : result.error().message;
}

// The reduction of documents to type, name and root fields: aliases, nested
// selections, fragments (before or after their use, self-referencing) and
// ignored separators.
TEST(GraphQLDocumentTest, ReducesOperationsToTypeNameAndRootFields) {
  struct Case {
    std::string text;
    std::vector<Operation> expected;
  };
  // Expected fields are free of duplicates and sorted by byte value: "{ b: a  a  c }" drops the
  // alias b and lists a once, and Beta comes before alpha because 'B' is 0x42 and 'a' is 0x61. A
  // spread of an undefined fragment adds nothing and is no error, and of two fragments named F the
  // later one counts.
  const std::vector<Case> cases = {
      {"{ a b }", {{"query", std::nullopt, {"a", "b"}}}},
      {"{}", {{"query", std::nullopt, {}}}},
      {"query Q($id: ID! = 1) @live { user(id: $id) { name } viewer }", {{"query", "Q", {"user", "viewer"}}}},
      {"{ b: a  a  c }", {{"query", std::nullopt, {"a", "c"}}}},
      {"query { ...F ... on T { x } ... @skip(if: true) { y } } fragment F on T { z ...F }",
       {{"query", std::nullopt, {"x", "y", "z"}}}},
      {"fragment F on T { z ...G } fragment G on T { w ...F } subscription S { ...F }", {{"subscription", "S", {"w", "z"}}}},
      {"{ ...Missing }", {{"query", std::nullopt, {}}}},
      {"mutation A { m } query B { q }", {{"mutation", "A", {"m"}}, {"query", "B", {"q"}}}},
      {"fragment F on T { a } fragment F on T { b } { ...F }", {{"query", std::nullopt, {"b"}}}},
      {"\xEF\xBB\xBF{ a,,\xEF\xBB\xBF b } # trailing comment", {{"query", std::nullopt, {"a", "b"}}}},
      {"{ a(s: \"x\\\"}\", b: \"\"\"multi\nline \\\"\"\" }\"\"\") }", {{"query", std::nullopt, {"a"}}}},
      {"{ zeta alpha Beta }", {{"query", std::nullopt, {"Beta", "alpha", "zeta"}}}},
  };
  // ASSERT_TRUE ends the whole test at the first document that fails to parse, because the next
  // line dereferences the result.
  for (const auto& c : cases) {
    auto result = GraphQLDocument::operations(c.text);
    ASSERT_TRUE(result) << c.text << ": " << result.error().message;
    EXPECT_EQ(*result, c.expected) << c.text;
  }
}

// Every error text, each from the smallest document that raises it.
TEST(GraphQLDocumentTest, RefusesMalformedDocumentsWithTheirTexts) {
  // The offending character is quoted as a whole UTF-8 sequence, so C3 A9 comes back intact, while
  // the lone byte FF, which can't occur in UTF-8, is reported as EF BF BD, the replacement
  // character U+FFFD.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fragment F on T { a }", "document has no operation"},
      {"", "document has no operation"},
      {"# only a comment", "document has no operation"},
      {"type Query { a: Int }", "unexpected token at the top level"},
      {"}", "unexpected token at the top level"},
      {"{ a(b: \"open) }", "unterminated string"},
      {"{ a(b: \"line\nfeed\") }", "unterminated string"},
      {"{ a(b: \"\"\"never closed) }", "unterminated block string"},
      {"{ a(b: 1 }", "unbalanced '('"},
      {"query Q { a { b }", "unterminated selection set"},
      {"{ a { b }", "unterminated selection set"},
      {"{ a: 1 }", "field expected after alias"},
      {"{ $v }", "field expected"},
      {"query @ { a }", "directive name expected"},
      {"fragment on T { a }", "'on' expected"},
      {"fragment { a }", "fragment name expected"},
      {"query Q", "selection set expected"},
      {"{ ... on }", "selection set expected"},
      {"{ caf\xC3\xA9 }", "unexpected character '\xC3\xA9'"},
      {".", "unexpected character '.'"},
      {"{ a ? }", "unexpected character '?'"},
      {"{ \xFF }", "unexpected character '\xEF\xBF\xBD'"},
  };
  for (const auto& [text, message] : cases) EXPECT_EQ(errorOf(text), message) << text;
}

TEST(GraphQLDocumentTest, TokenizesEveryKind) {
  auto tokens = GraphQLDocument::tokenize("query($v:[Int!]=-1.5e+3) { ...F @d \"s\" \"\"\"b\"\"\" $ | & }");
  ASSERT_TRUE(tokens);
  auto punct = [](char c) { return GraphQLDocument::Token{Kind::punct, std::string(1, c)}; };
  // Names, variables and punctuation keep their text; numbers, strings and spreads carry an empty
  // one, so "-1.5e+3" is a single number token without its digits. A "$" with no name after it
  // still gives a variable token, with empty text.
  const Tokens expected = {{Kind::name, "query"}, punct('('), {Kind::variable, "v"}, punct(':'), punct('['),
                           {Kind::name, "Int"}, punct('!'), punct(']'), punct('='), {Kind::number, ""},
                           punct(')'), punct('{'), {Kind::spread, ""}, {Kind::name, "F"}, punct('@'),
                           {Kind::name, "d"}, {Kind::string, ""}, {Kind::string, ""}, {Kind::variable, ""},
                           punct('|'), punct('&'), punct('}')};
  EXPECT_EQ(*tokens, expected);
}

// Deep nesting must end in a bounded refusal or a result, never a stack
// overflow: inline fragments recurse (capped), fragment chains and nested field
// selections do not.
TEST(GraphQLDocumentTest, DeepNestingIsBounded) {
  // Depth counts the inline fragments alone, without the outer selection set: depth 2 gives "{...
  // {... { a }}}".
  auto inlineNest = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "... {";
    text += " a ";
    for (int i = 0; i < depth; ++i) text += "}";
    return "{" + text + "}";
  };
  auto shallow = GraphQLDocument::operations(inlineNest(GraphQLDocument::maxInlineFragmentNesting - 1));
  ASSERT_TRUE(shallow);
  EXPECT_EQ(shallow->front().fields, std::vector<std::string>{"a"});
  EXPECT_EQ(errorOf(inlineNest(200000)), "inline fragments nested deeper than 256 levels");

  // Fragment i holds the field fi and spreads fragment i + 1, so a single spread in the operation
  // reaches all 50000. The last one spreads F50000, which is not defined and adds nothing; a count
  // of 50000 distinct fields proves that no link was dropped.
  std::string chain = "{ ...F0 }";
  const int fragments = 50000;
  for (int i = 0; i < fragments; ++i) {
    chain += " fragment F" + std::to_string(i) + " on T { f" + std::to_string(i) + " ...F" + std::to_string(i + 1) + " }";
  }
  auto chained = GraphQLDocument::operations(chain);
  ASSERT_TRUE(chained);
  EXPECT_EQ(chained->front().fields.size(), static_cast<std::size_t>(fragments));

  // Braces below a root field are only matched, not reduced, so a stays the sole field. That is
  // also why the missing closers are reported as "unbalanced '{'" and not as an unterminated
  // selection set.
  auto nestedFields = GraphQLDocument::operations("{ a " + std::string(500000, '{') + std::string(500000, '}') + " }");
  ASSERT_TRUE(nestedFields);
  EXPECT_EQ(nestedFields->front().fields, std::vector<std::string>{"a"});
  EXPECT_EQ(errorOf("{ a " + std::string(500000, '{')), "unbalanced '{'");
}

}  // namespace
}  // namespace halcyte
