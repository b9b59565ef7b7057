/*
 * Converts between JSON and the plain values that tool handlers work with. On the way in, the
 * argument readers return an absent optional instead of throwing, so a handler picks its own
 * default; requireSession is the exception. On the way out, text, image and errorResult build the
 * result object, and protocolLine turns a message into the bytes of one line.
 */
#include "halcyte/mcp/mcp_results.h"

#include <cmath>

#include "halcyte/mcp/mcp_error.h"

namespace halcyte::mcp {

using nlohmann::json;

json text(const std::string& message) {
  return {{"content", json::array({{{"type", "text"}, {"text", message}}})}};
}

json image(const std::string& base64PNG) {
  return {{"content", json::array({{{"type", "image"}, {"data", base64PNG}, {"mimeType", "image/png"}}})}};
}

json errorResult(const std::string& description) {
  json result = text("Error: " + description);
  result["isError"] = true;
  return result;
}

std::optional<std::string> stringArgument(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<double> numberArgument(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_number()) return std::nullopt;
  return it->get<double>();
}

std::optional<std::int64_t> integerArgument(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end()) return std::nullopt;
  // Tested first because is_number_integer is also true for unsigned values, and reading
  // 9223372036854775808 as signed would turn it negative; it counts as absent instead.
  if (it->is_number_unsigned()) {
    auto value = it->get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (it->is_number_integer()) return it->get<std::int64_t>();
  // 5.0 is read as 5, while 5.5 is absent rather than rounded.
  if (it->is_number_float()) {
    double value = it->get<double>();
    // The bounds keep the conversion defined: doubles beyond them do not fit.
    if (std::isfinite(value) && std::trunc(value) == value && value >= -9.2e18 && value <= 9.2e18)
      return static_cast<std::int64_t>(value);
  }
  return std::nullopt;
}

std::optional<bool> boolArgument(const json& args, const char* key) {
  if (!args.is_object()) return std::nullopt;
  auto it = args.find(key);
  if (it == args.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

std::string requireSession(const json& args) {
  auto session = stringArgument(args, "sessionId");
  // An empty id is refused here like a missing one, so handlers can use the result without
  // checking it.
  if (!session || session->empty()) throw MCPError::missingParam("sessionId");
  return *session;
}

std::string stringValue(const std::optional<json>& value) {
  return value && value->is_string() ? value->get<std::string>() : std::string();
}

std::string jsonText(const json& value) {
  if (value.is_object() || value.is_array()) {
    try {
      // Printed in place, never copied: the value may come from the guest.
      // The writer prints NaN and infinite numbers as null.
      return value.dump(2, ' ', false, json::error_handler_t::replace);
    } catch (const json::exception&) {
    }
  }
  // Returned without quotes or escapes, unlike the dump below. An object or array whose indented
  // print threw also gets past this line and is tried once more in compact form.
  if (value.is_string()) return value.get<std::string>();
  try {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
  } catch (const json::exception&) {
    return {};
  }
}

std::optional<std::string> protocolLine(const json& message) {
  try {
    // Compact output has no line breaks of its own, and line feeds inside strings are escaped as
    // \n, so the one appended next is the only one.
    std::string line = message.dump(-1, ' ', false, json::error_handler_t::replace);
    line += '\n';
    return line;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

}  // namespace halcyte::mcp
