#pragma once

// One line of the credential channel as a request, the rule for the names
// that reach the keychain, and the bound on what the log quotes of the guest.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace halcyte::credential_line {

// Requests are shallow objects.
inline constexpr int kMaxNestingDepth = 16;
// The most of a diagnostic line (which may quote the guest) that is logged.
inline constexpr std::size_t kMaxLoggedBytes = 512;

// A JSON object nested at most kMaxNestingDepth deep with string "type" and
// "requestId"; absent for any other line, which the channel drops.
struct RequestLine {
  nlohmann::json message;
  std::string type;
  std::string requestId;
};
std::optional<RequestLine> parseRequestLine(std::string_view line);

// C0 controls (NUL included), DEL and the C1 controls. A name that reaches
// the keychain holds none: a NUL would end the attribute early and name
// another account or site.
bool holdsControlCharacter(std::string_view text);

// The login name `key` of a request: a non-empty string without control characters.
std::optional<std::string> loginName(const nlohmann::json& message, const char* key);

// `text` cut to kMaxLoggedBytes on a character boundary, "\u2026" after a cut.
std::string loggable(std::string text);

}  // namespace halcyte::credential_line
