/*
 * Matches a value against a glob pattern by simulating an automaton over bytes. `match` rewrites
 * both texts with `unixStyle` under one delimiter list, `parse` turns the rewritten pattern into
 * tokens, and `Automaton` builds states from the tokens and runs the rewritten value through them.
 * Both sides must get the same rewrite, because afterwards "/" is the separator and NUL stands for
 * a "/" that was not listed. NUL is therefore refused in the input, and a pattern that does not
 * parse matches nothing.
 */
#include "SandboxEngine/matching/rego_glob.h"

#include <algorithm>
#include <array>
#include <cstdint>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {

namespace {

using Kind = RegoGlob::Token::Kind;
using Token = RegoGlob::Token;

// Builds the result in one pass and never searches the inserted text again, so replacing "." by
// "/./" comes to an end. An empty `from` would be found again and again without advancing, hence
// the early return.
void replaceAll(std::string& text, std::string_view from, std::string_view to) {
  if (from.empty()) return;
  std::string out;
  out.reserve(text.size());
  size_t start = 0;
  for (size_t hit = text.find(from); hit != std::string::npos; hit = text.find(from, start)) {
    out.append(text, start, hit - start);
    out.append(to);
    start = hit + from.size();
  }
  out.append(text, start, std::string::npos);
  text = std::move(out);
}

// Copies the bytes, so the token does not depend on the pattern text staying alive.
Token literalToken(std::string_view character) {
  Token t = Token::make(Kind::literal);
  t.bytes = std::string(character);
  return t;
}

// Reads a bracket class starting just after its "[". Returns the token and
// the index after the closing "]", or absent for a malformed class.
std::optional<std::pair<Token, size_t>> parseClass(const std::vector<std::string_view>& chars, size_t i) {
  Token token = Token::make(Kind::byteClass);
  if (i < chars.size() && (chars[i] == "!" || chars[i] == "^")) {
    token.negated = true;
    ++i;
  }
  // Inclusive bounds; a single member has both bounds equal, and a range is made by raising the
  // upper bound of the last item.
  std::vector<std::pair<std::string_view, std::string_view>> items;
  // True until a member is stored. It makes a leading "]" a member instead of the end, so "[]]"
  // takes "]".
  bool first = true;
  // True while a "-" waits for its upper bound. If "]" comes first, the "-" was a plain member, as
  // in "[a-]".
  bool pending = false;
  for (;;) {
    if (i >= chars.size()) return std::nullopt;
    std::string_view c = chars[i++];
    if (c == "]") {
      if (first) {
        items.emplace_back(c, c);
        first = false;
        continue;
      }
      if (pending) items.emplace_back("-", "-");
      break;
    }
    if (c == "-") {
      if (first) {
        items.emplace_back(c, c);
        first = false;
      } else if (!pending) {
        pending = true;
      } else {
        // Characters compare in code-point order, which is UTF-8 byte order.
        if (c.compare(items.back().first) < 0) return std::nullopt;
        // Here the "-" is itself the upper bound: "[+--]" runs from "+" to "-".
        items.back().second = c;
        pending = false;
      }
      continue;
    }
    if (!pending) {
      items.emplace_back(c, c);
      first = false;
    } else {
      if (c.compare(items.back().first) < 0) return std::nullopt;
      // The finished range stays the last item, so another "-" extends it: "[a-c-e]" goes from
      // a..c to a..e and takes "d".
      items.back().second = c;
      pending = false;
    }
  }
  // A class matches one byte: a non-ASCII member contributes each byte of its
  // encoding, with no range between multi-byte bounds.
  for (auto [start, end] : items) {
    if (start.size() == 1 && end.size() == 1) {
      auto low = static_cast<unsigned char>(start[0]);
      auto high = std::max(low, static_cast<unsigned char>(end[0]));
      token.ranges.emplace_back(low, high);
    } else {
      // For U+00E0 to U+00E9 the set gets just the bytes 0xC3, 0xA0 and 0xA9.
      for (unsigned char b : start) token.byteSet.set(b);
      for (unsigned char b : end) token.byteSet.set(b);
    }
  }
  return std::make_pair(std::move(token), i);
}

// The token sequence as an automaton: states with byte edges and empty
// (epsilon) edges, simulated over the value one byte at a time.
class Automaton {
 public:
  explicit Automaton(const std::vector<Token>& tokens) {
    notSlash_ = addClass(~single('/'));
    slash_ = addClass(single('/'));
    std::bitset<256> notLF = ~single('\n');
    notLF_ = addClass(notLF);
    notLFNotSlash_ = addClass(notLF & ~single('/'));
    // Building runs from the back: the accept state exists first, and each token is then put in
    // front of what follows it. Accept never gets an edge of its own, so a match that is complete
    // before the value ends dies at the next byte.
    uint32_t accept = newState();
    accept_ = accept;
    start_ = build(tokens, accept);
  }

  // Holds the set of states reachable after each byte. A state joins a set at most once and has at
  // most two byte edges, so the work per byte is bounded by the size of the automaton.
  bool run(std::string_view value) {
    std::vector<uint32_t> current, next;
    // Stores the generation in which a state last joined a set. Raising `generation` thus empties
    // all marks at once; starting at 1 over zeros means no state counts as seen.
    std::vector<uint32_t> mark(states_.size(), 0);
    uint32_t generation = 1;
    addWithClosure(start_, current, mark, generation);
    for (unsigned char b : value) {
      // No state can come back once the set is empty.
      if (current.empty()) return false;
      ++generation;
      next.clear();
      for (uint32_t s : current) {
        const State& state = states_[s];
        for (uint8_t e = 0; e < state.edgeCount; ++e) {
          if (classes_[state.edges[e].byteClass].test(b)) addWithClosure(state.edges[e].target, next, mark, generation);
        }
      }
      std::swap(current, next);
    }
    return std::find(current.begin(), current.end(), accept_) != current.end();
  }

 private:
  // Indexes into `classes_` and `states_`, not pointers, because both vectors grow during
  // building.
  struct Edge {
    uint32_t byteClass = 0;
    uint32_t target = 0;
  };
  // At most two byte edges per state, kept inline: most states are one
  // literal byte, and building a long pattern should not cost an allocation
  // per character.
  struct State {
    std::array<Edge, 2> edges{};
    uint8_t edgeCount = 0;
    std::vector<uint32_t> empty;  // epsilon targets
    // The state must have fewer than two edges so far; `edge`, `build` and `segmentsThen` keep to
    // that.
    void addEdge(uint32_t byteClass, uint32_t target) { edges[edgeCount++] = {byteClass, target}; }
  };

  static std::bitset<256> single(unsigned char b) {
    std::bitset<256> set;
    set.set(b);
    return set;
  }

  uint32_t addClass(const std::bitset<256>& set) {
    classes_.push_back(set);
    return static_cast<uint32_t>(classes_.size() - 1);
  }

  uint32_t byteClass(unsigned char b) {
    // The table holds the class index plus one, so its zero fill means that no class was made for
    // this byte yet.
    if (literalClass_[b] == 0) literalClass_[b] = addClass(single(b)) + 1;
    return literalClass_[b] - 1;
  }

  uint32_t newState() {
    states_.emplace_back();
    return static_cast<uint32_t>(states_.size() - 1);
  }

  uint32_t edge(uint32_t cls, uint32_t target) {
    uint32_t s = newState();
    states_[s].addEdge(cls, target);
    return s;
  }

  // Zero or more segments each ending in "/", then `next`.
  uint32_t segmentsThen(uint32_t next) {
    uint32_t atBoundary = newState();
    uint32_t inSegment = newState();
    states_[atBoundary].empty.push_back(next);
    states_[atBoundary].addEdge(slash_, atBoundary);
    states_[atBoundary].addEdge(notLFNotSlash_, inSegment);
    states_[inSegment].addEdge(notLFNotSlash_, inSegment);
    states_[inSegment].addEdge(slash_, atBoundary);
    return atBoundary;
  }

  // Builds the states of `tokens` ending in `next`; returns the entry state.
  // Recursion follows group nesting, which the parser bounds.
  uint32_t build(const std::vector<Token>& tokens, uint32_t next) {
    uint32_t current = next;
    for (auto it = tokens.rbegin(); it != tokens.rend(); ++it) {
      const Token& token = *it;
      switch (token.kind) {
        case Kind::literal:
          // Bytes are linked last to first, since each new state needs the index of its successor.
          for (auto b = token.bytes.rbegin(); b != token.bytes.rend(); ++b) {
            current = edge(byteClass(static_cast<unsigned char>(*b)), current);
          }
          break;
        case Kind::byteClass: {
          std::bitset<256> set = token.byteSet;
          for (auto [low, high] : token.ranges) {
            // The counter is wider than a byte; a byte could never pass a `high` of 255 and the
            // loop would not end.
            for (unsigned v = low; v <= high; ++v) set.set(v);
          }
          // Inverted only after ranges and set are joined, so that both are excluded.
          if (token.negated) set = ~set;
          current = edge(addClass(set), current);
          break;
        }
        case Kind::alternates: {
          std::vector<uint32_t> entries;
          for (const auto& alternative : token.alternatives) {
            // Every alternative leads to the same `current`. An empty one adds no way around the
            // group, so "x{a,}" takes "xa" but not "x", while "x{}" adds no state and takes "x".
            if (!alternative.empty()) entries.push_back(build(alternative, current));
          }
          if (entries.empty()) break;  // a group of empty alternatives is skipped
          uint32_t split = newState();
          states_[split].empty = std::move(entries);
          current = split;
          break;
        }
        case Kind::any:
          current = edge(notSlash_, current);
          break;
        case Kind::zeroOrMore: {
          uint32_t loop = newState();
          // The empty edge lets the run stop after any number of bytes, zero included.
          states_[loop].empty.push_back(current);
          states_[loop].addEdge(notSlash_, loop);
          current = loop;
          break;
        }
        case Kind::recursivePrefix:
          current = segmentsThen(current);
          break;
        case Kind::recursiveSuffix: {
          uint32_t rest = newState();
          states_[rest].empty.push_back(current);
          states_[rest].addEdge(notLF_, rest);
          current = edge(slash_, rest);
          break;
        }
        case Kind::recursiveZeroOrMore:
          current = edge(slash_, segmentsThen(current));
          break;
      }
    }
    return current;
  }

  void addWithClosure(uint32_t state, std::vector<uint32_t>& set, std::vector<uint32_t>& mark,
                      uint32_t generation) {
    if (mark[state] == generation) return;
    std::vector<uint32_t>& stack = scratch_;
    stack.clear();
    stack.push_back(state);
    // Marking when a state is pushed, not when it is popped, keeps it from entering the stack
    // twice. The explicit stack also spares recursion along the chain of empty edges that a row of
    // stars creates.
    mark[state] = generation;
    while (!stack.empty()) {
      uint32_t s = stack.back();
      stack.pop_back();
      set.push_back(s);
      for (uint32_t target : states_[s].empty) {
        if (mark[target] != generation) {
          mark[target] = generation;
          stack.push_back(target);
        }
      }
    }
  }

  std::vector<State> states_;
  std::vector<std::bitset<256>> classes_;
  std::array<uint32_t, 256> literalClass_{};
  // Reused by every `addWithClosure` call to save allocations, so one automaton serves one `run`
  // at a time.
  std::vector<uint32_t> scratch_;
  uint32_t notSlash_ = 0, slash_ = 0, notLF_ = 0, notLFNotSlash_ = 0;
  uint32_t start_ = 0, accept_ = 0;
};

}  // namespace

std::optional<std::string> RegoGlob::unixStyle(std::string_view text, const std::vector<char32_t>& delimiters) {
  if (text.find('\0') != std::string_view::npos) return std::nullopt;
  std::string out(text);
  const std::string nul(1, '\0');
  // Must come before the loop, which inserts "/" around delimiters; done later, this would wipe
  // out those separators too.
  if (std::find(delimiters.begin(), delimiters.end(), U'/') == delimiters.end()) replaceAll(out, "/", nul);
  for (char32_t d : delimiters) {
    if (d == U'/') continue;
    if (d == U':') {
      replaceAll(out, ":", nul);
      continue;
    }
    std::string encoded = unicode::encodeScalar(d);
    // The delimiter stays as a segment of its own, so with "." and "-" both listed "a.b" ("a/./b")
    // still differs from "a-b" ("a/-/b").
    replaceAll(out, encoded, "/" + encoded + "/");
  }
  return out;
}

std::optional<std::vector<RegoGlob::Token>> RegoGlob::parse(std::string_view rewrittenPattern) {
  const std::vector<std::string_view> chars = unicode::characters(rewrittenPattern);
  const size_t n = chars.size();
  // The top-level sequence comes first, then the alternatives of each open group; tokens go to the
  // last one. `groupStarts` holds the index of each group's first alternative: within "a{b,c" the
  // sequences are a, b and c, and the start is 1.
  std::vector<std::vector<Token>> sequences(1);
  std::vector<size_t> groupStarts;
  std::string_view previous;  // empty: none yet
  auto append = [&](Token token) { sequences.back().push_back(std::move(token)); };
  // A "**" that does not fill a segment acts as two single stars and stays within its segment.
  auto appendStarPair = [&] {
    append(Token::make(Kind::zeroOrMore));
    append(Token::make(Kind::zeroOrMore));
  };

  size_t i = 0;
  while (i < n) {
    std::string_view c = chars[i];
    if (c == "?") {
      append(Token::make(Kind::any));
    } else if (c == "*" && i + 1 < n && chars[i + 1] == "*") {
      std::optional<std::string_view> next;
      if (i + 2 < n) next = chars[i + 2];
      std::vector<Token>& sequence = sequences.back();
      const bool inGroup = !groupStarts.empty();
      const std::string_view before = previous;
      i += 2;
      previous = "*";
      if (sequence.empty()) {
        if (next && *next != "/") {
          appendStarPair();
        } else {
          append(Token::make(Kind::recursivePrefix));
          if (next) {
            ++i;
            // The swallowed "/" is still recorded, so that a following "**" sees it stands at the
            // start of a segment.
            previous = "/";
          }
        }
      } else if (before == "/" || (inGroup && (before == "," || before == "{"))) {
        std::optional<Kind> kind;
        if (!next || (inGroup && (*next == "," || *next == "}"))) {
          kind = Kind::recursiveSuffix;
        } else if (*next == "/") {
          kind = Kind::recursiveZeroOrMore;
          ++i;
          previous = "/";
        } else {
          appendStarPair();
        }
        if (kind) {
          Kind last = sequence.back().kind;
          if (last != Kind::recursivePrefix && last != Kind::recursiveSuffix) sequence.back() = Token::make(*kind);
        }
      } else {
        appendStarPair();
      }
      continue;
    } else if (c == "*") {
      append(Token::make(Kind::zeroOrMore));
    } else if (c == "[") {
      auto parsed = parseClass(chars, i + 1);
      if (!parsed) return std::nullopt;
      append(std::move(parsed->first));
      i = parsed->second;
      previous = "]";
      continue;
    } else if (c == "{") {
      if (groupStarts.size() >= maxGroupDepth) return std::nullopt;
      groupStarts.push_back(sequences.size());
      sequences.emplace_back();
    } else if (c == "," && !groupStarts.empty()) {
      sequences.emplace_back();
    } else if (c == "}") {
      if (groupStarts.empty()) return std::nullopt;
      size_t start = groupStarts.back();
      groupStarts.pop_back();
      Token group = Token::make(Kind::alternates);
      group.alternatives.assign(std::make_move_iterator(sequences.begin() + static_cast<std::ptrdiff_t>(start)),
                                std::make_move_iterator(sequences.end()));
      // Drops the moved-out alternatives first, so that `append` puts the group into the sequence
      // around it.
      sequences.resize(start);
      append(std::move(group));
    } else if (c == "\\") {
      if (i + 1 >= n) return std::nullopt;
      append(literalToken(chars[i + 1]));
      previous = chars[i + 1];
      i += 2;
      continue;
    } else {
      append(literalToken(c));
    }
    previous = c;
    ++i;
  }
  if (!groupStarts.empty() || sequences.size() != 1) return std::nullopt;
  return std::move(sequences.front());
}

bool RegoGlob::match(std::string_view pattern, const std::vector<char32_t>& delimiters, std::string_view value) {
  if (pattern.find('\0') != std::string_view::npos) return false;
  static const std::vector<char32_t> defaultDelimiters{U'.'};
  const std::vector<char32_t>& list = delimiters.empty() ? defaultDelimiters : delimiters;
  auto rewrittenPattern = unixStyle(pattern, list);
  auto rewrittenValue = unixStyle(value, list);
  if (!rewrittenPattern || !rewrittenValue) return false;
  auto tokens = parse(*rewrittenPattern);
  if (!tokens) return false;
  if (tokens->size() == 1 && tokens->front().kind == Kind::recursivePrefix) {
    return rewrittenValue->find('\n') == std::string::npos;
  }
  return Automaton(*tokens).run(*rewrittenValue);
}

}  // namespace halcyte
