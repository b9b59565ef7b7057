#pragma once

// Path-glob matching: "*" (any run of characters), "?" (one character),
// bracket classes ("[a-c]", "[!x]") and, between separators, "**" for one or
// more whole segments. Characters are extended grapheme clusters.
//
// Every function is pure and may run on any thread. The cost of a match is
// bounded by the product of the pattern and subject lengths: there is no
// exponential backtracking, whatever the pattern.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace halcyte {

struct Glob {
  Glob() = delete;

  // Matches the whole `subject` against `pattern`. With `caseInsensitive`,
  // both sides are lower-cased first (Unicode lower-casing). Without a
  // separator "**" reads as "*" and "*" crosses every character; with one,
  // both sides are split at every separator character (empty pieces kept) and
  // matched segment by segment with `segmentsMatch`.
  static bool match(std::string_view pattern, std::string_view subject, std::optional<char32_t> separator,
                    bool caseInsensitive);

  // Segment lists: a pattern segment exactly "**" stands for one or more whole
  // subject segments; in any other segment "**" reads as "*".
  static bool segmentsMatch(const std::vector<std::string>& pattern, const std::vector<std::string>& subject);

  // One segment, over characters: the iterative wildcard match with a single
  // backtracking point (the last "*").
  static bool segmentMatch(const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& subject);

  // The pattern element at `position` against one subject character: whether
  // it matches and the position after the element.
  static std::pair<bool, size_t> matchOne(const std::vector<std::string_view>& pattern, size_t position,
                                          std::string_view character);
};

}  // namespace halcyte
