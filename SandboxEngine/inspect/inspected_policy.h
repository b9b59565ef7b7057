#pragma once

// What the inspectors use of the egress engine: the sandbox policy model, the
// verdict of one endpoint, the glob dialect and the HTTP helpers.

#include <algorithm>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "SandboxEngine/policy/vizarovav_policy.h"

namespace halcyte {

namespace vizarovav {

// The verdict of one endpoint on one request.
struct EndpointVerdict {
  enum class Kind {
    deny,     // a rule refuses the request
    reject,   // the request cannot be judged; enforced even in audit mode
    abstain,  // nothing allowed it, or the endpoint has no opinion
    allow,
  };
  Kind kind = Kind::abstain;
  std::optional<std::string> reason;  // absent only for allow and a silent abstain

  static EndpointVerdict deny(std::string reason) { return {Kind::deny, std::move(reason)}; }
  static EndpointVerdict reject(std::string reason) { return {Kind::reject, std::move(reason)}; }
  static EndpointVerdict abstain(std::optional<std::string> reason = std::nullopt) {
    return {Kind::abstain, std::move(reason)};
  }
  static EndpointVerdict allow() { return {Kind::allow, std::nullopt}; }
  bool operator==(const EndpointVerdict&) const = default;
};

}  // namespace vizarovav

namespace RegoGlob {

// Stand-in until the glob dialect lands: `*` and `?` stay within one segment,
// `**` crosses delimiters; everything else is literal.
inline bool match(std::string_view pattern, const std::vector<char>& delimiters, std::string_view subject) {
  const std::vector<char> delims = delimiters.empty() ? std::vector<char>{'.'} : delimiters;
  auto isDelim = [&](char c) { return std::find(delims.begin(), delims.end(), c) != delims.end(); };
  if (pattern.find('\0') != std::string_view::npos || subject.find('\0') != std::string_view::npos) return false;
  std::vector<std::vector<bool>> memo(pattern.size() + 1, std::vector<bool>(subject.size() + 1, false));
  std::vector<std::vector<bool>> seen(pattern.size() + 1, std::vector<bool>(subject.size() + 1, false));
  std::function<bool(std::size_t, std::size_t)> go = [&](std::size_t p, std::size_t s) -> bool {
    if (seen[p][s]) return memo[p][s];
    seen[p][s] = true;
    bool result;
    if (p == pattern.size()) {
      result = s == subject.size();
    } else if (pattern.compare(p, 2, "**") == 0) {
      result = go(p + 2, s) || (s < subject.size() && go(p, s + 1));
    } else if (pattern[p] == '*') {
      result = go(p + 1, s) || (s < subject.size() && !isDelim(subject[s]) && go(p, s + 1));
    } else if (pattern[p] == '?') {
      result = s < subject.size() && !isDelim(subject[s]) && go(p + 1, s + 1);
    } else {
      result = s < subject.size() && subject[s] == pattern[p] && go(p + 1, s + 1);
    }
    memo[p][s] = result;
    return result;
  };
  return go(0, 0);
}

}  // namespace RegoGlob

namespace VizaRovavHTTP {

// Stand-ins until the HTTP head parser lands.
struct Rejection {
  std::string reason;
  int status = 400;
  const std::string& description() const { return reason; }
  bool operator==(const Rejection&) const = default;
};

inline bool isTokenByte(unsigned char byte) {
  if ((byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z')) return true;
  switch (byte) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

}  // namespace VizaRovavHTTP

}  // namespace halcyte
