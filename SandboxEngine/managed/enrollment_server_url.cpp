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

// The authority of `text` from `start`: up to the first '/', '?' or '#'.
std::string_view authorityFrom(std::string_view text, std::size_t start) {
  const auto end = std::min(text.find_first_of("/?#", start), text.size());
  return text.substr(start, end - start);
}

// A bare host, read as https://: its authority is a host with at most a
// numeric port other than 0. "https:/host" is a mistyped scheme, not the host
// "https"; so is a first "/" that begins "//" ("https//host", "corp//host"),
// whatever word stands in front of it.
bool isBareHost(std::string_view text) {
  if (const auto slash = text.find('/'); slash != std::string_view::npos && text.substr(slash, 2) == "//")
    return false;
  const std::string_view authority = authorityFrom(text, 0);
  // An IPv6 literal ("[::1]:8443") holds colons of its own.
  const auto bracket = authority.rfind(']');
  const auto colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
  const std::string_view host = authority.substr(0, colon);
  if (equalsIgnoringCase(host, "http") || equalsIgnoringCase(host, "https")) return false;
  if (colon == std::string_view::npos) return true;
  const std::string_view port = authority.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  bool nonZero = false;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    nonZero = nonZero || c != '0';
  }
  return nonZero;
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
  // parser makes of the path. User information hides the host behind a name
  // the user may take for it ("corp.example@evil.example" goes to
  // evil.example): any "@" in the authority is refused.
  const std::string_view authority = authorityFrom(url, url.find("://") + 3);
  if (authority.empty() || authority.find('@') != std::string_view::npos) throw EnrollmentServerURLError(text);
  const auto parts = parseURLComponents(url);
  if (!parts || parts->host.empty() || parts->user || parts->port == 0 ||
      (parts->scheme != "https" && parts->scheme != "http")) {
    throw EnrollmentServerURLError(text);
  }
  return url;
}

}  // namespace halcyte
