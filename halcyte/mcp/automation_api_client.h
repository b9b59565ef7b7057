#pragma once

// The MCP server's HTTP/1.1 client of the automation API: one TCP connection
// per request, a fixed request head, the response read until the server
// closes, and the body after the first blank line parsed as JSON. The status
// line and headers play no part: a server error arrives as its {"error": …}
// body, and every transport failure is a failure object of the same shape,
// so callers look for an "error" member and nothing else.
//
// Blocking; called on the server's request thread. Stateless: calls share
// nothing and may overlap.

#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "halcyte/mcp/mcp_limits.h"

namespace halcyte {

struct APIExchange {
  // The body as a JSON object, or {"error": E} (texts in api_client_errors below).
  nlohmann::json json;
  // Everything after the first blank line, whenever there was one.
  std::optional<std::string> data;
};

struct APIClientOptions {
  // Sent as "Authorization: Bearer <token>" when present.
  std::optional<std::string> token;
  // From connect to the server's close; a late server gives "Invalid HTTP response".
  std::chrono::milliseconds timeLimit = mcp::kAPITimeLimit;
  // A longer response gives "Invalid HTTP response".
  std::size_t maxResponse = mcp::kMaxAPIResponse;
};

namespace api_client_errors {
inline constexpr const char* kInvalidURL = "Invalid API URL";
inline constexpr const char* kSocketFailed = "Socket failed";
inline constexpr const char* kConnectFailed = "Connect failed";
inline constexpr const char* kInvalidResponse = "Invalid HTTP response";
inline constexpr const char* kInvalidJSON = "Invalid JSON";
}  // namespace api_client_errors

// One exchange with `base` + `path` (the path begins with "/" and may carry a
// query); `bodyData` goes after the head with its length.
APIExchange rawHTTP(const std::string& base, const std::string& method, const std::string& path,
                    const std::optional<std::string>& bodyData, const APIClientOptions& options = {});

}  // namespace halcyte
