/*
 * Splits a URL from left to right into scheme, authority and target, giving up at the first part
 * that breaks a rule, so a caller gets a complete result or none.
 */
#include "halcyte/mcp/endpoint_url.h"

#include <algorithm>

namespace halcyte {

std::optional<EndpointURL> parseEndpointURL(std::string_view url) {
  // Bytes from 0x80 up fail whether char is signed (negative) or unsigned (too large).
  if (!std::all_of(url.begin(), url.end(), [](char c) { return c > 0x20 && c < 0x7f; })) return std::nullopt;
  auto separator = url.find("://");
  if (separator == std::string_view::npos || separator == 0) return std::nullopt;
  EndpointURL parsed;
  parsed.scheme = std::string(url.substr(0, separator));
  if (!std::all_of(parsed.scheme.begin(), parsed.scheme.end(),
                   [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }))
    return std::nullopt;

  std::string_view rest = url.substr(separator + 3);
  // Ends at the first delimiter, so an '@' or ':' further on in the path or query is not taken for
  // user information or a port.
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  rest.remove_prefix(authority.size());
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  auto colon = authority.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;  // no port, or no host
  std::string_view host = authority.substr(0, colon);
  std::string_view port = authority.substr(colon + 1);
  // Digits only and at most five of them, so stoul cannot throw; 70000 gets through here and fails
  // the range check below.
  if (port.empty() || port.size() > 5 || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  unsigned long number = std::stoul(std::string(port));
  if (number > 65535) return std::nullopt;
  parsed.host = std::string(host);
  parsed.port = static_cast<std::uint16_t>(number);

  rest = rest.substr(0, rest.find('#'));
  std::string_view path = rest.substr(0, rest.find('?'));
  parsed.path = path.empty() ? "/" : std::string(path);
  parsed.target = parsed.path;
  if (path.size() < rest.size()) parsed.target += std::string(rest.substr(path.size()));
  return parsed;
}

}  // namespace halcyte
