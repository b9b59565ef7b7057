#include "SandboxEngine/managed/enrollment_server_url.h"

#include "Platform/http/url.h"

namespace halcyte {

EnrollmentServerURLError::EnrollmentServerURLError(const std::string& typed)
    : std::runtime_error("\u201c" + typed +
                         "\u201d is not a server address; enter a host name such as manage.example.com or an https:// URL"),
      typed_(typed) {}

std::optional<std::string> enrollmentServerURL(std::string_view typed) {
  const auto first = typed.find_first_not_of(" \t");
  if (first == std::string_view::npos) return std::nullopt;
  const std::string text(typed.substr(first, typed.find_last_not_of(" \t") - first + 1));
  // Without "://" the text is a host: libcurl would otherwise take
  // "localhost:8443" for the scheme "localhost".
  const auto separator = text.find("://");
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
