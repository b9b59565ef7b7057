/*
 * Turns a request target into a canonical path and a decoded query, or refuses it with a reason,
 * and tells whether a path selector picks a canonical path. The order of the steps matters: raw
 * bytes are checked, the path is cut out and decoded once, dot segments are resolved on the
 * decoded text, and the outcome is escaped afresh. Resolving after decoding is what makes "%2e%2e"
 * act as "..". A marker byte carries an encoded slash through the split into segments, so it never
 * becomes a separator.
 */
#include "SandboxEngine/egress/canonical_target.h"

#include "Platform/core/encoding.h"
#include "SandboxEngine/matching/glob.h"
#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte {

namespace {

// Stands for a decoded "%2F" between decoding and re-encoding. The target's
// own control bytes were refused before decoding, so it cannot come from there.
constexpr char encodedSlashMarker = '\x01';

// Returns -1 for a character that is no hexadecimal digit, so callers must test the sign before
// they combine two digits.
int canonicalTargetHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Holds the characters that may stand unescaped in a path segment. '%' is left out on purpose of
// stability: a decoded percent sign has to leave as "%25", or a second pass would read it as the
// start of an escape.
bool keptAsIs(unsigned char b) {
  if ((b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) return true;
  switch (b) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':': case '@':
      return true;
    default:
      return false;
  }
}

// "^[A-Za-z][A-Za-z0-9+.-]*://": the length up to and including "://", or 0.
size_t schemePrefix(std::string_view text) {
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (text.empty() || !alpha(text[0])) return 0;
  size_t i = 1;
  while (i < text.size() &&
         (alpha(text[i]) || (text[i] >= '0' && text[i] <= '9') || text[i] == '+' || text[i] == '.' || text[i] == '-')) {
    ++i;
  }
  return text.substr(i, 3) == "://" ? i + 3 : 0;
}

CanonicalizeError error(const char* message) { return CanonicalizeError{message}; }

}  // namespace

std::optional<std::string> CanonicalTarget::decodeQueryComponent(std::string_view component) {
  std::string out;
  out.reserve(component.size());
  for (size_t i = 0; i < component.size(); ++i) {
    char c = component[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      // i + 2 is the index of the second digit, so a component ending in "%4" is refused before
      // anything is read past its end.
      if (i + 2 >= component.size()) return std::nullopt;
      int hi = canonicalTargetHexValue(component[i + 1]), lo = canonicalTargetHexValue(component[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // Control bytes are let through here, unlike in the path: "%0A" becomes a newline in the
      // value.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // Checked on the finished text because one character may span several escapes: "%C3%A9" is valid
  // as a pair, though neither byte is valid alone.
  if (!isValidUTF8(out)) return std::nullopt;
  return out;
}

Result<CanonicalTarget::Canonical, CanonicalizeError> CanonicalTarget::canonicalize(std::string_view target,
                                                                                   bool allowEncodedSlash) {
  // 1. Raw control and non-ASCII bytes, whichever comes first.
  for (unsigned char b : target) {
    // The loop variable is unsigned so that bytes from 0x80 up don't turn negative and get
    // reported as control bytes.
    if (b < 0x20 || b == 0x7F) return fail(error("request-target contains a null or control byte"));
    if (b >= 0x80) return fail(error("request-target contains raw non-ASCII bytes; non-ASCII must be percent-encoded"));
  }
  // 2. No fragment.
  if (target.find('#') != std::string_view::npos) return fail(error("request-target contains a fragment"));
  // 3. Path and query.
  size_t questionMark = target.find('?');
  std::string_view pathPart = target.substr(0, questionMark);
  std::optional<std::string_view> queryPart;
  if (questionMark != std::string_view::npos) queryPart = target.substr(questionMark + 1);
  // 4-6. Absolute form loses its scheme and authority; the rest is origin form.
  std::string_view path = pathPart;
  if (size_t prefix = schemePrefix(pathPart)) {
    size_t slash = pathPart.find('/', prefix);
    path = slash == std::string_view::npos ? std::string_view("/") : pathPart.substr(slash);
  }
  if (path.empty()) path = "/";
  if (path.front() != '/') return fail(error("request-target is not a valid origin-form path"));
  // 7.
  if (path.size() > maxPathBytes) return fail(error("request-target exceeds the configured maximum length"));

  // 8. Percent decoding.
  std::string decoded;
  decoded.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    char c = path[i];
    if (c != '%') {
      decoded.push_back(c);
      continue;
    }
    // An escape cut off by the end gets -1 just like a wrong digit, so "/a%4" and "/a%G1" fail
    // with the same message.
    int hi = i + 2 < path.size() ? canonicalTargetHexValue(path[i + 1]) : -1;
    int lo = i + 2 < path.size() ? canonicalTargetHexValue(path[i + 2]) : -1;
    if (hi < 0 || lo < 0) return fail(error("request-target contains an invalid percent-encoded sequence"));
    auto byte = static_cast<unsigned char>(hi * 16 + lo);
    i += 2;
    // Repeats the control check on the decoded byte. It also keeps "%01" from posing as the slash
    // marker.
    if (byte < 0x20 || byte == 0x7F) return fail(error("request-target contains a null or control byte"));
    if (byte == '/') {
      if (!allowEncodedSlash) {
        return fail(error("request-target contains an encoded '/' (%2F) which is not allowed on this endpoint"));
      }
      decoded.push_back(encodedSlashMarker);
    } else {
      // Decoded bytes aren't examined for further escapes: "%2541" becomes "%41" here and leaves
      // again as "%2541".
      decoded.push_back(static_cast<char>(byte));
    }
  }

  // 9-10. Segments without parameters, dot segments resolved.
  std::vector<std::string_view> segments;
  // The leading slash makes the first segment empty: "/a/b" splits into "", "a" and "b". The
  // segments are views into decoded, which must stay unchanged until re-encoding is done.
  for (size_t start = 0;;) {
    size_t slash = decoded.find('/', start);
    std::string_view segment = std::string_view(decoded).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    // Cutting before dot segments are resolved makes "..;x" count as "..". An encoded semicolon
    // cuts too, so "/a%3Bb" becomes "/a".
    segments.push_back(segment.substr(0, segment.find(';')));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::vector<std::string_view> output;
  for (size_t i = 0; i < segments.size(); ++i) {
    const bool last = i + 1 == segments.size();
    std::string_view segment = segments[i];
    if (segment == "..") {
      // Climbing above the root is refused instead of being cut short at "/".
      if (output.empty()) return fail(error("request-target's `..` segment would escape the path root"));
      output.pop_back();
      // A final dot segment names a directory, so an empty segment is added to keep the closing
      // slash: "/a/b/.." gives "/a/".
      if (last) output.emplace_back();
    } else if (segment == ".") {
      if (last) output.emplace_back();
    } else if (segment.empty() && !last) {
      // Drops the leading empty segment and those from doubled slashes, so "//a///b" gives "/a/b".
      // A final empty segment is kept as the closing slash.
      continue;
    } else {
      output.push_back(segment);
    }
  }

  // 11. An encoded slash cannot smuggle a dot segment past the resolution.
  for (std::string_view segment : output) {
    for (size_t start = 0;;) {
      size_t marker = segment.find(encodedSlashMarker, start);
      std::string_view piece = segment.substr(start, marker == std::string_view::npos ? std::string_view::npos : marker - start);
      // With encoded slashes allowed, "/a%2F..%2Fb" is a single segment that the loop above passes
      // over. Its pieces are "a", ".." and "b", and a later reader that decodes "%2F" would see
      // the dot segment.
      if (piece == "." || piece == "..") {
        return fail(error("request-target still contains a `.`/`..` segment after canonicalization"));
      }
      if (marker == std::string_view::npos) break;
      start = marker + 1;
    }
  }

  // 12. Re-encoding.
  static constexpr char hex[] = "0123456789ABCDEF";
  Canonical result;
  result.path.reserve(decoded.size() + 8);
  for (size_t i = 0; i < output.size(); ++i) {
    result.path.push_back('/');
    for (unsigned char b : output[i]) {
      // Must come before the general escaping, which would write the marker as "%01".
      if (b == static_cast<unsigned char>(encodedSlashMarker)) {
        result.path += "%2F";
      } else if (keptAsIs(b)) {
        result.path.push_back(static_cast<char>(b));
      } else {
        result.path.push_back('%');
        result.path.push_back(hex[b >> 4]);
        result.path.push_back(hex[b & 0xF]);
      }
    }
  }
  if (result.path.empty()) result.path = "/";

  // 13. Query parameters.
  if (queryPart) {
    // After the last piece, start becomes size + 1, which ends the loop.
    for (size_t start = 0; start <= queryPart->size();) {
      size_t amp = queryPart->find('&', start);
      std::string_view piece = queryPart->substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
      start = amp == std::string_view::npos ? queryPart->size() + 1 : amp + 1;
      if (piece.empty()) continue;
      size_t equals = piece.find('=');
      auto name = decodeQueryComponent(piece.substr(0, equals));
      // Splits at the first '=' only, so "a=b=c" has the value "b=c". A piece without one, such as
      // "b", gets an empty value.
      auto value = decodeQueryComponent(equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1));
      if (!name || !value) return fail(error("Invalid percent-encoding in query component"));
      // Names are compared after decoding, and repeats collect in order: "a=1&a=2" gives a the
      // values 1 and 2.
      result.query[*name].push_back(std::move(*value));
    }
  }
  return result;
}

std::optional<std::string> CanonicalTarget::canonicalPath(std::string_view target, bool allowEncodedSlash) {
  auto result = canonicalize(target, allowEncodedSlash);
  if (!result) return std::nullopt;
  return std::move(result.value().path);
}

bool CanonicalTarget::pathSelector(const std::optional<std::string>& selector, std::string_view path) {
  if (!selector || selector->empty() || *selector == "**" || *selector == "/**" || *selector == path) return true;
  const std::string& s = *selector;
  if (s.size() >= 3 && s.compare(s.size() - 3, 3, "/**") == 0) {
    std::string_view base = std::string_view(s).substr(0, s.size() - 3);
    return path == base || (path.size() > base.size() && path.substr(0, base.size()) == base && path[base.size()] == '/');
  }
  std::string collapsed;
  for (size_t i = 0; i < s.size(); ++i) {
    collapsed.push_back(s[i]);
    if (s[i] == '*' && i + 1 < s.size() && s[i + 1] == '*') ++i;
  }
  return Glob::segmentMatch(unicode::characters(collapsed), unicode::characters(path));
}

}  // namespace halcyte
