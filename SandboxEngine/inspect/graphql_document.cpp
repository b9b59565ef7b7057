/*
 * Turns GraphQL text into a list of operations, each with its type, optional name and root field
 * names. The work runs in three stages: tokenize() splits the text, Parser collects operations and
 * fragments in one pass over the tokens, and flatten() then resolves the fragments of each
 * operation. Flattening has to wait for the end of the pass because a fragment may be defined
 * after the operation that spreads it. The first problem in any stage ends the work with a
 * ParseError, and no partial result is returned.
 */
#include "SandboxEngine/inspect/graphql_document.h"

#include <algorithm>
#include <map>
#include <set>

namespace halcyte::GraphQLDocument {
namespace {

bool isNameStart(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool isNameContinue(unsigned char c) { return isNameStart(c) || isDigit(c); }
// Deliberately wide: it holds a value such as -1.5e+3 together as one token and does not check
// that the number is well formed.
bool isNumberContinue(unsigned char c) { return isNameContinue(c) || c == '+' || c == '-' || c == '.'; }

// '$' and '.' are absent because tokenize() gives them token kinds of their own.
bool isPunctuator(unsigned char c) {
  switch (c) {
    case '{': case '}': case '(': case ')': case '[': case ']':
    case ':': case '=': case '@': case '!': case '|': case '&':
      return true;
    default:
      return false;
  }
}

// The scalar that starts at `i`, as UTF-8; U+FFFD when the bytes there do not
// form a well-encoded scalar. Only used for the text of an error.
std::string scalarAt(std::string_view text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  // The lead byte decides the length: 0xC3, which begins "é", gives 2. Continuation bytes, 0xC0,
  // 0xC1 and bytes above 0xF4 cannot start a scalar and give 0.
  std::size_t length = lead < 0x80 ? 1 : lead >= 0xC2 && lead <= 0xDF ? 2 : lead >= 0xE0 && lead <= 0xEF ? 3
                                     : lead >= 0xF0 && lead <= 0xF4   ? 4 : 0;
  // The length is checked against the text first, so the loop below cannot read past the end when
  // a scalar is cut off.
  if (length == 0 || i + length > text.size()) return "\xEF\xBF\xBD";
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return "\xEF\xBF\xBD";
  }
  return std::string(text.substr(i, length));
}

ParseError graphqlDocumentError(std::string message) { return ParseError{std::move(message)}; }

using Selections = std::vector<Selection>;

// An operation as parsed, with its fragments still unresolved; run() turns it into the policy's
// form.
struct Operation {
  std::string type;
  std::optional<std::string> name;
  Selections selections;
};

// A reader with one cursor over the token list. Each parsing method starts at the cursor, leaves
// it behind what it consumed and returns a problem or nothing; after a problem the cursor's
// position no longer matters. One instance serves one run(), which moves the collected operations
// out.
class Parser {
 public:
  explicit Parser(const std::vector<Token>& tokens) : tokens_(tokens) {}

  Result<std::vector<VizaRovavPolicy::GraphQLOperation>, ParseError> run() {
    while (cursor_ < tokens_.size()) {
      if (auto problem = topLevel()) return fail(std::move(*problem));
    }
    // Reached by an empty document and by one that holds nothing but fragments.
    if (operations_.empty()) return fail(graphqlDocumentError("document has no operation"));
    std::vector<VizaRovavPolicy::GraphQLOperation> result;
    result.reserve(operations_.size());
    for (auto& operation : operations_) {
      // Only type and name are moved out; flatten() reads the selections in place, and its
      // pointers and views need them to stay there.
      result.push_back({std::move(operation.type), std::move(operation.name), flatten(operation.selections)});
    }
    return result;
  }

 private:
  using Problem = std::optional<ParseError>;

  // Gives null past the last token. The isPunct and isName tests accept null and answer false, so
  // a document that ends too early runs into the ordinary error branches.
  const Token* at(std::size_t offset = 0) const {
    return cursor_ + offset < tokens_.size() ? &tokens_[cursor_ + offset] : nullptr;
  }
  bool isPunct(const Token* token, char c) const {
    return token && token->kind == Token::Kind::punct && token->text.size() == 1 && token->text[0] == c;
  }
  bool isName(const Token* token) const { return token && token->kind == Token::Kind::name; }
  bool isName(const Token* token, std::string_view name) const { return isName(token) && token->text == name; }
  // Stops at the end of the list, so a fixed step such as advance(4) is fine when fewer tokens are
  // left.
  void advance(std::size_t count = 1) { cursor_ = std::min(cursor_ + count, tokens_.size()); }

  Problem topLevel() {
    const Token* token = at();
    // The short form "{ viewer }" is a query without a name.
    if (isPunct(token, '{')) {
      Operation operation{"query", std::nullopt, {}};
      if (auto problem = selectionSet(operation.selections, 0)) return problem;
      operations_.push_back(std::move(operation));
      return std::nullopt;
    }
    if (isName(token, "query") || isName(token, "mutation") || isName(token, "subscription")) {
      Operation operation{token->text, std::nullopt, {}};
      advance();
      if (isName(at())) {
        operation.name = at()->text;
        advance();
      }
      // Variable definitions go as one bracketed group; the call does nothing when there are none.
      if (auto problem = skipBalanced('(', ')')) return problem;
      if (auto problem = skipDirectives()) return problem;
      if (auto problem = selectionSet(operation.selections, 0)) return problem;
      operations_.push_back(std::move(operation));
      return std::nullopt;
    }
    if (isName(token, "fragment")) {
      if (!isName(at(1))) return graphqlDocumentError("fragment name expected");
      if (!isName(at(2), "on")) return graphqlDocumentError("'on' expected");
      std::string name = at(1)->text;
      // Steps over four tokens: "fragment", the name, "on" and the type, which is not recorded.
      advance(4);
      if (auto problem = skipDirectives()) return problem;
      Selections selections;
      if (auto problem = selectionSet(selections, 0)) return problem;
      // A later definition with the same name replaces the earlier one.
      fragments_[std::move(name)] = std::move(selections);
      return std::nullopt;
    }
    return graphqlDocumentError("unexpected token at the top level");
  }

  // Steps over a bracketed group when the cursor is at its opening punctuator.
  Problem skipBalanced(char open, char close) {
    if (!isPunct(at(), open)) return std::nullopt;
    std::size_t depth = 0;
    // Only the given pair is counted. For "(a: (b))" the depth goes 1, 2, 1, 0, and the group ends
    // behind the token that brings it to 0. A bracket inside a string does not count, since a
    // string is a token of another kind.
    while (const Token* token = at()) {
      if (isPunct(token, open)) {
        ++depth;
      } else if (isPunct(token, close)) {
        --depth;
      }
      advance();
      if (depth == 0) return std::nullopt;
    }
    return graphqlDocumentError(std::string("unbalanced '") + open + "'");
  }

  Problem skipDirectives() {
    while (isPunct(at(), '@')) {
      if (!isName(at(1))) return graphqlDocumentError("directive name expected");
      advance(2);
      if (auto problem = skipBalanced('(', ')')) return problem;
    }
    return std::nullopt;
  }

  // Only inline fragments recurse here; nested field selections are skipped
  // by bracket balance.
  Problem selectionSet(Selections& out, int nesting) {
    if (!isPunct(at(), '{')) return graphqlDocumentError("selection set expected");
    // The outermost set has nesting 0, so levels 0 to 255 are read and level 256 is refused.
    if (nesting >= maxInlineFragmentNesting) {
      return graphqlDocumentError("inline fragments nested deeper than " + std::to_string(maxInlineFragmentNesting) + " levels");
    }
    advance();
    while (const Token* token = at()) {
      if (isPunct(token, '}')) {
        advance();
        return std::nullopt;
      }
      if (token->kind == Token::Kind::name) {
        std::string name = token->text;
        advance();
        // The name just read was an alias. In "me: viewer { id }" the cursor is at ':' now, so the
        // field is one token ahead and "viewer" is what gets recorded.
        if (isPunct(at(), ':')) {
          if (!isName(at(1))) return graphqlDocumentError("field expected after alias");
          name = at(1)->text;
          advance(2);
        }
        if (auto problem = skipBalanced('(', ')')) return problem;
        if (auto problem = skipDirectives()) return problem;
        // Fields below the root are dropped here, which is why the recursion depth does not depend
        // on how deep they nest.
        if (auto problem = skipBalanced('{', '}')) return problem;
        out.push_back({Selection::Kind::field, std::move(name), {}});
        continue;
      }
      if (token->kind == Token::Kind::spread) {
        const Token* next = at(1);
        // "on" cannot be a fragment's name, so after the dots it begins the type condition of an
        // inline fragment.
        if (isName(next) && next->text != "on") {
          std::string name = next->text;
          advance(2);
          if (auto problem = skipDirectives()) return problem;
          out.push_back({Selection::Kind::spread, std::move(name), {}});
          continue;
        }
        advance();
        // The type condition is optional: "... @include(if: true) { a }" has none and goes on with
        // its directives.
        if (isName(at(), "on")) advance(2);
        if (auto problem = skipDirectives()) return problem;
        Selection fragment{Selection::Kind::inlineFragment, {}, {}};
        if (auto problem = selectionSet(fragment.selections, nesting + 1)) return problem;
        out.push_back(std::move(fragment));
        continue;
      }
      return graphqlDocumentError("field expected");
    }
    return graphqlDocumentError("unterminated selection set");
  }

  // Root field names of one operation. Iterative: a chain of fragments, each
  // spreading the next, is as long as the document allows.
  std::vector<std::string> flatten(const Selections& root) const {
    std::vector<std::string> fields;
    std::set<std::string_view> visited;
    // The pointers refer to selections owned by operations_ and fragments_, neither of which
    // changes while this runs.
    std::vector<const Selections*> pending{&root};
    while (!pending.empty()) {
      const Selections* list = pending.back();
      pending.pop_back();
      for (const Selection& selection : *list) {
        switch (selection.kind) {
          case Selection::Kind::field:
            fields.push_back(selection.name);
            break;
          case Selection::Kind::inlineFragment:
            pending.push_back(&selection.selections);
            break;
          case Selection::Kind::spread:
            // Each fragment is expanded once per operation, so fragments that spread each other in
            // a circle still come to an end. A name without a definition adds no fields.
            if (visited.insert(selection.name).second) {
              if (auto found = fragments_.find(selection.name); found != fragments_.end()) {
                pending.push_back(&found->second);
              }
            }
            break;
        }
      }
    }
    // The stack visits lists out of document order; sorting makes the result independent of that
    // and puts duplicates side by side for unique().
    std::sort(fields.begin(), fields.end());
    fields.erase(std::unique(fields.begin(), fields.end()), fields.end());
    return fields;
  }

  // Held by reference: the token list has to outlive the parser.
  const std::vector<Token>& tokens_;
  std::size_t cursor_ = 0;
  std::map<std::string, Selections, std::less<>> fragments_;
  std::vector<Operation> operations_;
};

}  // namespace

Result<std::vector<Token>, ParseError> tokenize(std::string_view text) {
  std::vector<Token> tokens;
  const std::size_t n = text.size();
  std::size_t i = 0;
  // Returns the first position from `from` on that the predicate rejects, or the end of the text.
  auto runEnd = [&](std::size_t from, auto predicate) {
    while (from < n && predicate(static_cast<unsigned char>(text[from]))) ++from;
    return from;
  };
  while (i < n) {
    const auto c = static_cast<unsigned char>(text[i]);
    // Commas carry no meaning in GraphQL and are skipped like white space.
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == ',') {
      ++i;
    } else if (c == 0xEF && text.substr(i, 3) == "\xEF\xBB\xBF") {  // U+FEFF
      i += 3;
    } else if (c == '#') {
      const std::size_t lineFeed = text.find('\n', i);
      if (lineFeed == std::string_view::npos) break;
      i = lineFeed;
    } else if (c == '$') {
      const std::size_t end = runEnd(i + 1, isNameContinue);
      tokens.push_back({Token::Kind::variable, std::string(text.substr(i + 1, end - i - 1))});
      i = end;
    } else if (c == '.') {
      // A dot is accepted only as part of "...", so a number written as .5 fails here.
      if (text.substr(i, 3) != "...") return fail(graphqlDocumentError("unexpected character '.'"));
      tokens.push_back({Token::Kind::spread, {}});
      i += 3;
    } else if (c == '"') {
      // Byte-wise scanning is exact for UTF-8: no continuation byte can be a
      // quote, a backslash or a line feed.
      if (text.substr(i, 3) == "\"\"\"") {
        std::size_t j = i + 3;
        for (;;) {
          if (j >= n) return fail(graphqlDocumentError("unterminated block string"));
          if (text[j] == '\\') {
            j += 2;
          } else if (text.substr(j, 3) == "\"\"\"") {
            j += 3;
            break;
          } else {
            ++j;
          }
        }
        i = j;
      } else {
        std::size_t j = i + 1;
        for (;;) {
          // The end test comes first because the step over an escape can jump beyond the end: for
          // a quote, an "a" and a backslash, j goes from 2 to 4 with n at 3.
          if (j >= n || text[j] == '\n') return fail(graphqlDocumentError("unterminated string"));
          if (text[j] == '\\') {
            j += 2;
          } else if (text[j] == '"') {
            ++j;
            break;
          } else {
            ++j;
          }
        }
        i = j;
      }
      // One token for either form of string. The text is dropped, since arguments are skipped and
      // no rule looks at it.
      tokens.push_back({Token::Kind::string, {}});
    } else if (isNameStart(c)) {
      const std::size_t end = runEnd(i + 1, isNameContinue);
      tokens.push_back({Token::Kind::name, std::string(text.substr(i, end - i))});
      i = end;
    } else if (isDigit(c) || c == '-') {
      i = runEnd(i + 1, isNumberContinue);
      tokens.push_back({Token::Kind::number, {}});
    } else if (isPunctuator(c)) {
      tokens.push_back({Token::Kind::punct, std::string(1, static_cast<char>(c))});
      ++i;
    } else {
      // Quotes the whole character rather than its first byte, which keeps the message valid for
      // multi-byte text.
      return fail(graphqlDocumentError("unexpected character '" + scalarAt(text, i) + "'"));
    }
  }
  return tokens;
}

Result<std::vector<VizaRovavPolicy::GraphQLOperation>, ParseError> operations(std::string_view text) {
  auto tokens = tokenize(text);
  if (!tokens) return fail(tokens.error());
  // The parser only refers to the tokens; they live in this function until run() has returned.
  return Parser(*tokens).run();
}

}  // namespace halcyte::GraphQLDocument
