#pragma once

// Finds pairs of endpoints that can select the same connection or request
// but say different things about how it is handled (spliced or inspected,
// allowed addresses, protocol, enforcement, credential rewriting, body
// limits). Host and path patterns are compared exactly, as languages of two
// small automata, never by sampling; a pattern form the check does not model
// counts as overlapping everything, so doubtful pairs are compared.
//
// Pure functions; they may run on any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "SandboxEngine/policy/vizarovav_model.h"

namespace halcyte::vizarovav {

using ScalarRange = std::pair<char32_t, char32_t>;  // inclusive

// One element of a host or path pattern as this check sees it.
struct Token {
  enum class Kind {
    literal,    // exactly `scalar`
    charClass,  // a scalar in `ranges`, or in none of them when `negated`
    star,       // any run; without `crossesDelimiter` the run holds no delimiter
    anyChar,    // any one scalar, the delimiter included
  };
  Kind kind = Kind::literal;
  char32_t scalar = 0;
  std::vector<ScalarRange> ranges;
  bool negated = false;
  bool crossesDelimiter = false;

  static Token literal(char32_t c) { return {Kind::literal, c, {}, false, false}; }
  static Token star(bool crosses) { return {Kind::star, 0, {}, false, crosses}; }
  static Token anyChar() { return {Kind::anyChar, 0, {}, false, false}; }
  static Token charClass(std::vector<ScalarRange> ranges, bool negated) {
    return {Kind::charClass, 0, std::move(ranges), negated, false};
  }
  bool operator==(const Token&) const = default;
};

// The text of the first ambiguous pair of endpoints, in rule and endpoint
// order; absent when there is none.
std::optional<std::string> findAmbiguity(const std::vector<NetworkRule>& rules);

// Policy text comes from outside, and some shapes (many endpoints that share
// a host, or have none, and a port) would make the pairwise check quadratic.
// The search counts its steps (candidate pairs and automaton states) and
// gives up beyond `workLimit` with a text saying so, which refuses the
// document like an ambiguity. Endpoints that compare alike are compared once.
inline constexpr std::uint64_t kAmbiguityWorkLimit = 4'000'000;

struct AmbiguitySearch {
  std::optional<std::string> text;  // as findAmbiguity
  std::uint64_t work = 0;           // the steps taken
};
AmbiguitySearch searchAmbiguity(const std::vector<NetworkRule>& rules, std::uint64_t workLimit = kAmbiguityWorkLimit);

// The connection keys ("transparent_tcp_eligible", "tls", "allowed_ips") and
// the request keys in which two endpoints differ, in their fixed order.
std::vector<std::string> connectionConflicts(const Endpoint& a, const Endpoint& b);
std::vector<std::string> requestConflicts(const Endpoint& a, const Endpoint& b);

// A host pattern: a run of "*" is one star, crossing "." when longer than one.
std::vector<Token> delimitedTokens(std::string_view host);
// A path pattern; absent for a form the check does not model.
std::optional<std::vector<Token>> runtimePathTokens(std::string_view path);
// The ranges of a bracket class's content ("a-z", "-x", ...).
std::vector<ScalarRange> ranges(const std::u32string& content);
// True when some text is accepted by both token lists.
bool languagesOverlap(const std::vector<Token>& a, const std::vector<Token>& b, char32_t delimiter);
// The scalar ranges (0-0xD7FF, 0xE000-0x10FFFF) that none of `given` covers.
std::vector<ScalarRange> complement(std::vector<ScalarRange> given);
bool pathPatternsOverlap(std::string_view a, std::string_view b);
// Characters of the pattern other than "*".
std::size_t pathSpecificity(std::string_view path);
// Trimmed of spaces and tabs, lower-cased, without repeats, sorted.
std::vector<std::string> normalizedStrings(const std::vector<std::string>& texts);

}  // namespace halcyte::vizarovav
