#include "SandboxEngine/managed/enrollment_server_url.h"

#include <algorithm>

#include "Platform/http/url.h"

namespace halcyte {

EnrollmentServerURLError::EnrollmentServerURLError(const std::string& typed)
    : std::runtime_error("\u201c" + typed +
                         "\u201d is not a server address; enter a host name such as manage.example.com or an https:// URL"),
      typed_(typed) {}

namespace {

bool equalsIgnoringCase(std::string_view text, std::string_view lower) {
  if (text.size() != lower.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    if (c != lower[i]) return false;
  }
  return true;
}

// A bare host, read as https://: its authority (up to the first '/', '?' or
// '#') is a host with at most a numeric port. "https:/host" and
// "https//host" are a mistyped scheme, not the host "https".
bool isBareHost(std::string_view text) {
  const auto end = std::min(text.find_first_of("/?#"), text.size());
  const std::string_view authority = text.substr(0, end);
  // An IPv6 literal ("[::1]:8443") holds colons of its own.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  const std::string_view host = authority.substr(0, colon);
  if (equalsIgnoringCase(host, "http") || equalsIgnoringCase(host, "https")) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> enrollmentServerURL(std::string_view typed) {
  const auto first = typed.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  const std::string text(typed.substr(first, typed.find_last_not_of(" \t") - first + 1));
  // Without "://" the text is a host: libcurl would otherwise take
  // "localhost:8443" for the scheme "localhost".
  const auto separator = text.find("://");
  if (separator == std::string::npos && !isBareHost(text)) throw EnrollmentServerURLError(text);
  const std::string url = separator == std::string::npos ? "https://" + text : text;
  // An empty authority ("https:///p") names no host, whatever a lenient
  // parser makes of the path.
  const auto authority = url.find("://") + 3;
  const bool noAuthority = authority >= url.size() || url.find_first_of("/?#", authority) == authority;
  const auto parts = parseURLComponents(url);
  if (noAuthority || !parts || parts->host.empty() || (parts->scheme != "https" && parts->scheme != "http")) {
    throw EnrollmentServerURLError(text);
  }
  return url;
}

}  // namespace halcyte
