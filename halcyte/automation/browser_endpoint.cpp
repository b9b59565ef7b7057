#include "halcyte/automation/browser_endpoint.h"

#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "Platform/core/outside_json.h"

namespace halcyte::automation {
namespace {

// The version answer is one flat object of strings; a few levels spare.
constexpr int kMaxVersionNesting = 8;

constexpr std::string_view kVersionRequest =
    "GET /json/version HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

// The path of an absolute URL ("scheme://authority/path?query"): empty when
// it has none. None when the text is not such a URL, or holds a byte outside
// visible ASCII: the path goes back to the client, which puts it in a request line.
std::optional<std::string> urlPath(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F) return std::nullopt;
  auto colon = url.find("://");
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  for (char c : url.substr(0, colon)) {
    bool schemeChar = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                      c == '-' || c == '.';
    if (!schemeChar) return std::nullopt;
  }
  auto rest = url.substr(colon + 3);
  auto slash = rest.find_first_of("/?#");
  if (slash == 0) return std::nullopt;  // no host
  if (slash == std::string_view::npos || rest[slash] != '/') return std::string();
  auto path = rest.substr(slash);
  return std::string(path.substr(0, path.find_first_of("?#")));
}

}  // namespace

std::string resolveBrowserWSEndpoint(int fd, const std::string& baseURL, Deadline deadline) {
  if (!sendAll(fd, kVersionRequest, deadline)) return baseURL;

  std::string answer;
  char buffer[kEndpointReadSize];
  for (int reads = 0; reads < kEndpointMaxReads; ++reads) {
    std::size_t n = receiveSome(fd, buffer, sizeof buffer, deadline);
    answer.append(buffer, n);
    if (n < sizeof buffer) break;  // a short read ends the answer, as does a close or the deadline
  }

  return browserWSEndpointOf(answer, baseURL);
}

std::string browserWSEndpointOf(std::string_view answer, const std::string& baseURL) {
  auto blank = answer.find("\r\n\r\n");
  if (blank == std::string_view::npos) return baseURL;
  auto body = parseOutsideJSON(answer.substr(blank + 4), kMaxVersionNesting);
  if (!body.is_object()) return baseURL;
  auto member = body.find("webSocketDebuggerUrl");
  if (member == body.end() || !member->is_string()) return baseURL;
  auto path = urlPath(member->get_ref<const std::string&>());
  if (!path) return baseURL;
  return baseURL + *path;
}

}  // namespace halcyte::automation
