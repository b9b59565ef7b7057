#include "SandboxEngine/policy/yaml_document.h"

#include <gtest/gtest.h>

#include <chrono>

namespace halcyte {
namespace {

const YamlNode& loadRoot(const std::string& text, std::optional<YamlDocument>& holder) {
  auto document = YamlDocument::load(text);
  EXPECT_TRUE(document.ok()) << (document.ok() ? "" : document.error().description);
  holder.emplace(std::move(document).value());
  return *holder->root();
}

// Texts without a document have no root; a second document is refused.
TEST(YamlDocument, yieldsAtMostOneRoot) {
  for (const char* text : {"", "   \n\n", "# only a comment\n  # and another\n"}) {
    auto document = YamlDocument::load(text);
    ASSERT_TRUE(document.ok()) << text;
    EXPECT_EQ(document->root(), nullptr) << text;
  }
  auto two = YamlDocument::load("a: 1\n---\nb: 2\n");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.error().kind, YamlError::Kind::malformed);
  EXPECT_NE(two.error().description.find("more than one document"), std::string::npos);
}

// Marks are 1-based; keys keep document order; styles are kept.
TEST(YamlDocument, keepsOrderStylesAndLineMarks) {
  std::optional<YamlDocument> holder;
  const YamlNode& root = loadRoot("z: plain\na: 'single'\nm: \"double\"\nb: |\n  block\nlist:\n  - x\n  - [y, z]\n",
                                  holder);
  ASSERT_TRUE(root.isMapping());
  ASSERT_EQ(root.size(), 5u);
  EXPECT_EQ(root.key(0).text(), "z");
  EXPECT_EQ(root.key(1).text(), "a");
  EXPECT_EQ(root.value(0).style(), YamlNode::Style::plain);
  EXPECT_EQ(root.value(1).style(), YamlNode::Style::singleQuoted);
  EXPECT_EQ(root.value(2).style(), YamlNode::Style::doubleQuoted);
  EXPECT_EQ(root.value(3).style(), YamlNode::Style::literal);
  EXPECT_EQ(root.value(3).text(), "block\n");
  EXPECT_EQ(root.mark()->line, 1);
  EXPECT_EQ(root.key(1).mark()->line, 2);
  const YamlNode& list = root.value(4);
  ASSERT_TRUE(list.isSequence());
  EXPECT_EQ(list.item(0).mark()->line, 7);
  EXPECT_EQ(list.item(0).mark()->column, 5);
  EXPECT_EQ(list.item(1).item(1).text(), "z");
}

// An alias is the anchored node itself, with that node's line.
TEST(YamlDocument, resolvesAliasesToTheAnchoredNode) {
  std::optional<YamlDocument> holder;
  const YamlNode& root = loadRoot("base: &b\n  host: x\nother: *b\n", holder);
  EXPECT_EQ(&root.value(0), &root.value(1));
  EXPECT_EQ(root.value(1).mark()->line, 1);  // where the anchored node begins
  EXPECT_TRUE(root.value(0).shared());
  EXPECT_TRUE(root.value(0).value(0).shared());  // under an aliased node
  EXPECT_FALSE(root.shared());
  EXPECT_FALSE(root.key(0).shared());

  // An anchor no alias names is not shared.
  std::optional<YamlDocument> unnamed;
  EXPECT_FALSE(loadRoot("base: &b {host: x}\n", unnamed).value(0).shared());

  auto undefined = YamlDocument::load("a: *nowhere\n");
  ASSERT_FALSE(undefined.ok());
  EXPECT_NE(undefined.error().description.find("undefined alias"), std::string::npos);
}

// A node that names its own anchor inside itself would make a cyclic tree.
TEST(YamlDocument, refusesAnAliasToAnEnclosingNode) {
  for (const char* text : {"a: &x [1, *x]\n", "&r {k: *r}\n"}) {
    auto document = YamlDocument::load(text);
    ASSERT_FALSE(document.ok()) << text;
    EXPECT_EQ(document.error().kind, YamlError::Kind::malformed);
  }
}

// Nine levels of tenfold aliases stand for a billion nodes; the budget
// refuses the text after a small amount of work.
TEST(YamlDocument, refusesAnAliasBombQuickly) {
  std::string text = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
  for (int level = 1; level <= 9; ++level) {
    std::string previous = "*a" + std::to_string(level - 1);
    text += "a" + std::to_string(level) + ": &a" + std::to_string(level) + " [";
    for (int i = 0; i < 10; ++i) text += (i ? ", " : "") + previous;
    text += "]\n";
  }
  auto start = std::chrono::steady_clock::now();
  auto document = YamlDocument::load(text);
  ASSERT_FALSE(document.ok());
  EXPECT_NE(document.error().description.find("expands to more than"), std::string::npos);
  // A guard against a loader that expands aliases, not a timing assertion.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // Within the budget, aliases are fine.
  YamlLimits small{.maxExpandedNodes = 100, .maxDepth = 256};
  EXPECT_TRUE(YamlDocument::load("a: &a [1, 2]\nb: *a\nc: *a\n", small).ok());
}

TEST(YamlDocument, refusesNestingBeyondTheDepthLimit) {
  std::string deep(300, '[');
  deep += std::string(300, ']');
  auto document = YamlDocument::load(deep);
  ASSERT_FALSE(document.ok());
  EXPECT_NE(document.error().description.find("nesting deeper"), std::string::npos);
  EXPECT_TRUE(YamlDocument::load(std::string(100, '[') + std::string(100, ']')).ok());
}

// Keys repeat when text and resolved YAML 1.1 type are equal.
TEST(YamlDocument, detectsRepeatedKeysByTextAndType) {
  struct Case {
    const char* text;
    bool repeated;
  } cases[] = {
      {"a: 1\n'a': 2\n", true},       {"1: x\n'1': y\n", false},  {"1: x\n1: y\n", true},
      {"yes: x\n'yes': y\n", false},  {"~: x\nnull: y\n", false}, {"!!str 1: x\n'1': y\n", true},
      {"\"b\": 1\n'b': 2\n", true},   {"x: {k: 1, k: 2}\n", true}, {"0x1: a\n1: b\n", false},
  };
  for (const auto& c : cases) {
    auto document = YamlDocument::load(c.text);
    EXPECT_EQ(!document.ok() && document.error().kind == YamlError::Kind::duplicateKey, c.repeated) << c.text;
  }
}

// The failure lists each repeated key with its first occurrence and all
// occurrences, in order of first occurrence.
TEST(YamlDocument, listsEveryRepeatedKey) {
  auto document = YamlDocument::load("b: 1\na: 2\nb: 3\na: 4\nb: 5\n");
  ASSERT_FALSE(document.ok());
  const auto& keys = document.error().repeatedKeys;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(keys[0].text, "b");
  EXPECT_EQ(keys[0].first->line, 1);
  EXPECT_EQ(keys[0].occurrences.size(), 3u);
  EXPECT_EQ(keys[1].text, "a");
  EXPECT_EQ(keys[1].occurrences.back().line, 4);
}

TEST(YamlDocument, reportsSyntaxFaultsWithTheirPlace) {
  for (const char* text : {"a: [1, 2\n", "a: b: c\n", "\t- x\n", "a: \"\x01\"\n", "a: \xff\n"}) {
    auto document = YamlDocument::load(text);
    ASSERT_FALSE(document.ok()) << text;
    EXPECT_EQ(document.error().kind, YamlError::Kind::malformed);
    EXPECT_NE(document.error().description.find("line "), std::string::npos) << document.error().description;
  }
}

TEST(YamlDocument, resolvesPlainScalarTypesAsYaml11) {
  struct Case {
    const char* text;
    const char* type;
  } cases[] = {
      {"", "null"},        {"~", "null"},         {"Null", "null"},        {"nULL", "str"},
      {"yes", "bool"},     {"Off", "bool"},       {"y", "bool"},           {"tRue", "str"},
      {"1", "int"},        {"-01", "int"},        {"0x1F", "int"},         {"0b101", "int"},
      {"017", "int"},      {"018", "str"},        {"1_000", "int"},        {"190:20:30", "int"},
      {"1:60", "str"},     {"1.5", "float"},      {".inf", "float"},       {"-.Inf", "float"},
      {".NaN", "float"},   {"1e5", "str"},        {"1.0e+5", "float"},     {"2001-12-14", "timestamp"},
      {"2001-12-14t21:59:43.10-05:00", "timestamp"}, {"2001-1-1", "str"}, {"<<", "merge"},
      {"=", "value"},      {"host", "str"},       {"+", "str"},
  };
  for (const auto& c : cases) EXPECT_EQ(yaml11PlainType(c.text), c.type) << c.text;
}

}  // namespace
}  // namespace halcyte
