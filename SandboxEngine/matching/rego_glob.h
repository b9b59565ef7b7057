#pragma once

// The delimiter-aware glob dialect of sandbox policies: host names, request
// paths, executable paths, method, tool and field names are matched as whole
// strings. "?" and "*" never cross a delimiter, "**" can; "[...]" classes,
// "{a,b}" groups and backslash escapes are understood.
//
// Pattern and value are first rewritten so that "/" is the only separator
// (`unixStyle`), the pattern is parsed into tokens, and the tokens run over the
// value's UTF-8 bytes. The matcher simulates the token sequence as an automaton
// over byte positions, so its cost is bounded by tokens x value bytes: no
// pattern ("*a*a*a*b", "**/**/**/x") can make it backtrack exponentially.
//
// Every function is pure and may run on any thread.

#include <bitset>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyte {

struct RegoGlob {
  RegoGlob() = delete;

  // One element of a parsed pattern.
  struct Token {
    enum class Kind {
      literal,              // exactly `bytes` (the UTF-8 bytes of one pattern character)
      byteClass,            // one byte in `byteSet` or `ranges`, inverted by `negated`
      alternates,           // one of `alternatives`
      any,                  // one byte other than "/"
      zeroOrMore,           // a run of bytes without "/"
      recursivePrefix,      // zero or more leading segments, each ending in "/"
      recursiveSuffix,      // a "/" and everything after it
      recursiveZeroOrMore,  // a "/", then zero or more segments each ending in "/"
    };

    Kind kind = Kind::literal;
    std::string bytes;
    std::bitset<256> byteSet;
    std::vector<std::pair<unsigned char, unsigned char>> ranges;
    bool negated = false;
    std::vector<std::vector<Token>> alternatives;

    static Token make(Kind kind) {
      Token t;
      t.kind = kind;
      return t;
    }
    bool operator==(const Token&) const = default;
  };

  // Groups nested deeper than this make a pattern malformed. Policy patterns
  // nest a level or two; the bound keeps parsing, matching and destroying a
  // hostile pattern from recursing without end.
  static constexpr size_t maxGroupDepth = 64;

  // Whether `value` matches `pattern` under `delimiters` (an empty list means
  // the default list, "." alone). A malformed pattern, or NUL in either text,
  // gives false.
  static bool match(std::string_view pattern, const std::vector<char32_t>& delimiters, std::string_view value);

  // Parses an already rewritten pattern; absent when it is malformed.
  static std::optional<std::vector<Token>> parse(std::string_view rewrittenPattern);

  // The rewritten form of `text` for `delimiters` (already defaulted); absent
  // when `text` contains NUL.
  static std::optional<std::string> unixStyle(std::string_view text, const std::vector<char32_t>& delimiters);
};

}  // namespace halcyte
