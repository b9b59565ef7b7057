#pragma once

// Helpers of the trace tools (their handlers are MCPServerImpl members): the
// request path of halcyte_get_trace and the encoding of its query values.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace halcyte::mcp {

// Every byte outside the unreserved set (letters, digits, "-", ".", "_", "~")
// as "%XX", so that "&", "=", "+" and "%" in a value reach the server intact.
std::string percentEncodeQueryValue(std::string_view value);

// "/sessions/<id>/trace", then "?" and the present filters in a fixed order
// (hostname, method, status, url, body, timeFrom, timeTo, tabId).
std::string traceRequestPath(const std::string& sessionId, const nlohmann::json& args);

}  // namespace halcyte::mcp
