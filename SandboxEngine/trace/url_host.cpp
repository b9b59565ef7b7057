#include "SandboxEngine/trace/url_host.h"

namespace halcyte {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool urlHostIsDigit(char c) { return c >= '0' && c <= '9'; }
bool isHex(char c) { return urlHostIsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool isUnreserved(char c) {
  return isAlpha(c) || urlHostIsDigit(c) || c == '-' || c == '.' || c == '_' || c == '~' ||
         static_cast<unsigned char>(c) >= 0x80;
}
bool isSubDelim(char c) {
  return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
         c == ',' || c == ';' || c == '=';
}

// True when every character of `part` is unreserved, a sub-delimiter, one of
// `extra`, or part of a valid percent escape.
bool isMadeOf(std::string_view part, std::string_view extra) {
  for (std::size_t i = 0; i < part.size(); ++i) {
    char c = part[i];
    if (c == '%') {
      if (i + 2 >= part.size() || !isHex(part[i + 1]) || !isHex(part[i + 2])) return false;
      i += 2;
    } else if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

bool isValidScheme(std::string_view scheme) {
  if (scheme.empty() || !isAlpha(scheme[0])) return false;
  for (char c : scheme) {
    if (!isAlpha(c) && !urlHostIsDigit(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

// The host of a valid authority, or nothing.
std::optional<std::string> hostOf(std::string_view authority) {
  std::string_view rest = authority;
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    if (!isMadeOf(rest.substr(0, at), ":")) return std::nullopt;
    rest.remove_prefix(at + 1);
  }
  std::string_view host;
  std::string_view afterHost;
  if (!rest.empty() && rest.front() == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    // IPv6 address or "v" IPvFuture: hex digits, dots, colons and the future form's characters.
    if (host.empty() || !isMadeOf(host, ":")) return std::nullopt;
    afterHost = rest.substr(close + 1);
  } else {
    std::size_t portColon = rest.find(':');
    host = rest.substr(0, portColon);
    if (!isMadeOf(host, "")) return std::nullopt;
    afterHost = portColon == std::string_view::npos ? std::string_view() : rest.substr(portColon);
  }
  if (!afterHost.empty()) {
    if (afterHost.front() != ':') return std::nullopt;
    for (char c : afterHost.substr(1)) {
      if (!urlHostIsDigit(c)) return std::nullopt;
    }
  }
  return std::string(host);
}

}  // namespace

std::optional<URLReference> parseURLReference(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f) return std::nullopt;
  }
  URLReference parts;
  std::string_view rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    std::string_view fragment = rest.substr(hash + 1);
    if (!isMadeOf(fragment, ":@/?")) return std::nullopt;
    parts.fragment = std::string(fragment);
    rest = rest.substr(0, hash);
  }
  if (std::size_t question = rest.find('?'); question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    if (!isMadeOf(query, ":@/?")) return std::nullopt;
    parts.query = std::string(query);
    rest = rest.substr(0, question);
  }
  // A scheme is what precedes the first ":" when no "/" comes before it.
  if (std::size_t colon = rest.find(':'); colon != std::string_view::npos && rest.substr(0, colon).find('/') ==
                                                                                  std::string_view::npos) {
    if (!isValidScheme(rest.substr(0, colon))) return std::nullopt;
    parts.scheme = std::string(rest.substr(0, colon));
    rest.remove_prefix(colon + 1);
  }
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find('/'));
    auto host = hostOf(authority);
    if (!host) return std::nullopt;
    parts.authority = std::string(authority);
    parts.host = std::move(host);
    rest.remove_prefix(authority.size());
  }
  if (!isMadeOf(rest, ":@/")) return std::nullopt;
  parts.path = std::string(rest);
  return parts;
}

std::optional<std::string> urlHost(std::string_view url) {
  auto parts = parseURLReference(url);
  if (!parts || !parts->scheme || !parts->host || parts->host->empty()) return std::nullopt;
  return parts->host;
}

}  // namespace halcyte
