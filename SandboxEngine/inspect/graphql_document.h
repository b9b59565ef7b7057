#pragma once

// The GraphQL document reader of the inspectors. It is not a validating parser:
// it tokenizes the whole text and reduces each operation to what policy rules
// judge (its type, its name and the names of its root fields), skipping
// arguments, directives and nested selection sets by bracket balance and
// expanding fragment spreads and inline fragments at the root.
//
// Pure functions of the text; safe on any thread.

#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/policy/vizarovav_policy.h"
#include "Platform/core/result.h"

namespace halcyte::GraphQLDocument {

struct Token {
  enum class Kind { name, punct, variable, spread, string, number };
  Kind kind;
  // The name (name), the character (punct) or the name after '$' (variable);
  // empty for the other kinds, whose text is not kept.
  std::string text;

  bool operator==(const Token&) const = default;
};

struct Selection {
  enum class Kind { field, spread, inlineFragment };
  Kind kind;
  std::string name;                  // field name (never its alias) or fragment name
  std::vector<Selection> selections;  // the selections of an inline fragment

  bool operator==(const Selection&) const = default;
};

struct ParseError {
  std::string message;
  const std::string& description() const { return message; }
  bool operator==(const ParseError&) const = default;
};

// Inline fragments may nest inside each other only this deep. Each level is
// one frame of the reader (and of the selection tree), so without a bound a
// text of "... {" repeated could exhaust the stack; real documents nest a
// handful of levels.
inline constexpr int maxInlineFragmentNesting = 256;

// Splits a document into tokens. Fails with "unexpected character '<c>'",
// "unterminated string" or "unterminated block string".
Result<std::vector<Token>, ParseError> tokenize(std::string_view text);

// The operations of a document in document order (never empty), each with its
// distinct root field names sorted ascending.
Result<std::vector<VizaRovavPolicy::GraphQLOperation>, ParseError> operations(std::string_view text);

}  // namespace halcyte::GraphQLDocument
