#pragma once

// The shapes of tool results, the JSON renderings of the server, and the
// readers of tool arguments that every handler uses. A tool argument of the
// wrong JSON type counts as absent.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace halcyte::mcp {

// {"content": [{"type": "text", "text": T}]}
nlohmann::json text(const std::string& message);
// {"content": [{"type": "image", "data": B, "mimeType": "image/png"}]}
nlohmann::json image(const std::string& base64PNG);
// {"content": [{"type": "text", "text": "Error: " + description}], "isError": true}
nlohmann::json errorResult(const std::string& description);

// The "sessionId" argument; throws MCPError::missingParam("sessionId") when it
// is absent, not a string or empty.
std::string requireSession(const nlohmann::json& args);

// Argument readers.
std::optional<std::string> stringArgument(const nlohmann::json& args, const char* key);
std::optional<double> numberArgument(const nlohmann::json& args, const char* key);
// An integer, or a number with no fraction part within the 64-bit range.
std::optional<std::int64_t> integerArgument(const nlohmann::json& args, const char* key);
std::optional<bool> boolArgument(const nlohmann::json& args, const char* key);

// A string value (of a page script, say), else the empty text.
std::string stringValue(const std::optional<nlohmann::json>& value);

// How a handler shows a JSON answer: objects and arrays pretty-printed with
// sorted keys; any other value as its plain text (a string as itself).
std::string jsonText(const nlohmann::json& value);

// One protocol line: compact JSON, keys sorted, a line feed at the end. Bytes
// that are not UTF-8 inside strings are replaced (U+FFFD) rather than losing
// the reply. Absent when the value cannot be serialised at all.
std::optional<std::string> protocolLine(const nlohmann::json& message);

}  // namespace halcyte::mcp
