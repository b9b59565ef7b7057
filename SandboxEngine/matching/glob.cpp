#include "SandboxEngine/matching/glob.h"

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {

namespace {

using Characters = std::vector<std::string_view>;

// Characters compare in code-point order: for UTF-8 that is the byte order.
bool notBelow(std::string_view c, std::string_view low) { return c.compare(low) >= 0; }

// Replaces every "**" of a character list by "*" (in place of the pair, one star).
Characters collapseDoubleStars(const Characters& chars) {
  Characters out;
  out.reserve(chars.size());
  for (size_t i = 0; i < chars.size(); ++i) {
    if (chars[i] == "*" && i + 1 < chars.size() && chars[i + 1] == "*") {
      out.push_back(chars[i]);
      ++i;
    } else {
      out.push_back(chars[i]);
    }
  }
  return out;
}

// Splits characters at each one equal to `separator`, keeping empty pieces.
std::vector<Characters> splitCharacters(const Characters& chars, std::string_view separator) {
  std::vector<Characters> out(1);
  for (auto c : chars) {
    if (c == separator) {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  return out;
}

// Segment-list matching by dynamic programming over (pattern index, subject
// index), from the back: next[j] tells whether the pattern segments after i
// match the subject segments from j on. The recursive definition tries every
// split for "**"; the table decides each pair once, so the cost stays within
// pattern segments x subject segments segment matches.
template <class SegMatch, class IsDoubleStar>
bool segmentListMatch(size_t patternCount, size_t subjectCount, SegMatch&& segMatch, IsDoubleStar&& isDoubleStar) {
  const size_t s = subjectCount;
  std::vector<char> next(s + 1, 0), row(s + 1, 0);
  next[s] = 1;  // the empty pattern matches only the empty subject
  for (size_t i = patternCount; i-- > 0;) {
    row[s] = 0;  // nothing is left of the subject for this segment
    if (isDoubleStar(i)) {
      // one or more whole segments: some k >= 1 with next[j + k]
      bool any = false;
      for (size_t j = s; j-- > 0;) {
        any = any || next[j + 1];
        row[j] = any;
      }
    } else {
      for (size_t j = 0; j < s; ++j) row[j] = next[j + 1] && segMatch(i, j);
    }
    std::swap(row, next);
  }
  return next[0] != 0;
}

}  // namespace

bool Glob::match(std::string_view pattern, std::string_view subject, std::optional<char32_t> separator,
                 bool caseInsensitive) {
  std::string loweredPattern, loweredSubject;
  if (caseInsensitive) {
    loweredPattern = unicode::lowercased(pattern);
    loweredSubject = unicode::lowercased(subject);
    pattern = loweredPattern;
    subject = loweredSubject;
  }
  Characters patternChars = unicode::characters(pattern);
  Characters subjectChars = unicode::characters(subject);
  if (!separator) return segmentMatch(collapseDoubleStars(patternChars), subjectChars);

  std::string sep = unicode::encodeScalar(*separator);
  auto patternSegments = splitCharacters(patternChars, sep);
  auto subjectSegments = splitCharacters(subjectChars, sep);
  std::vector<Characters> collapsed;
  collapsed.reserve(patternSegments.size());
  for (const auto& segment : patternSegments) collapsed.push_back(collapseDoubleStars(segment));
  return segmentListMatch(
      patternSegments.size(), subjectSegments.size(),
      [&](size_t i, size_t j) { return segmentMatch(collapsed[i], subjectSegments[j]); },
      [&](size_t i) { return patternSegments[i].size() == 2 && patternSegments[i][0] == "*" && patternSegments[i][1] == "*"; });
}

bool Glob::segmentsMatch(const std::vector<std::string>& pattern, const std::vector<std::string>& subject) {
  std::vector<Characters> collapsed, subjectChars;
  for (const auto& segment : pattern) collapsed.push_back(collapseDoubleStars(unicode::characters(segment)));
  for (const auto& segment : subject) subjectChars.push_back(unicode::characters(segment));
  return segmentListMatch(
      pattern.size(), subject.size(), [&](size_t i, size_t j) { return segmentMatch(collapsed[i], subjectChars[j]); },
      [&](size_t i) { return pattern[i] == "**"; });
}

bool Glob::segmentMatch(const Characters& pattern, const Characters& subject) {
  size_t p = 0, s = 0;
  std::optional<size_t> starP;
  size_t starS = 0;
  while (s < subject.size()) {
    if (p < pattern.size() && pattern[p] == "*") {
      starP = p;
      starS = s;
      ++p;
      continue;
    }
    if (p < pattern.size()) {
      auto [matched, next] = matchOne(pattern, p, subject[s]);
      if (matched) {
        ++s;
        p = next;
        continue;
      }
    }
    if (starP) {
      p = *starP + 1;
      ++starS;
      s = starS;
      continue;
    }
    return false;
  }
  while (p < pattern.size() && pattern[p] == "*") ++p;
  return p == pattern.size();
}

std::pair<bool, size_t> Glob::matchOne(const Characters& pattern, size_t position, std::string_view character) {
  std::string_view element = pattern[position];
  if (element == "?") return {true, position + 1};
  if (element != "[") return {element == character, position + 1};

  size_t close = position + 1;
  while (close < pattern.size() && pattern[close] != "]") ++close;
  if (close >= pattern.size() || close == position + 1) return {character == "[", position + 1};

  size_t i = position + 1;
  bool negated = pattern[i] == "!" || pattern[i] == "^";
  if (negated) ++i;
  if (i == close) return {true, close + 1};  // "[!]": a negated class without members
  bool member = false;
  while (i < close) {
    if (close - i >= 3 && pattern[i + 1] == "-") {
      if (notBelow(character, pattern[i]) && notBelow(pattern[i + 2], character)) member = true;
      i += 3;
    } else {
      if (pattern[i] == character) member = true;
      ++i;
    }
  }
  return {member != negated, close + 1};
}

}  // namespace halcyte
