/*
 * Turns the stored port, bind address and executable path into the texts that users copy into
 * other tools. Both command lists pass the port through effectivePort, so a stored 0 never appears
 * in a command. The usage lines are fixed to the loopback host, while the reference lines use the
 * bind address as given. The MCP snippet depends on the executable path alone and checks it before
 * writing it as JSON.
 */
#include "halcyte/settings/automation_reference.h"

#include <nlohmann/json.hpp>

#include "SandboxEngine/vmconfig/app_settings_keys.h"

namespace halcyte::AutomationReference {

std::optional<std::int64_t> parsePort(const std::string& text) {
  std::size_t at = 0;
  bool negative = false;
  if (at < text.size() && (text[at] == '+' || text[at] == '-')) negative = text[at++] == '-';
  // Stops both the empty text and a lone sign, which would otherwise come out as 0.
  if (at == text.size()) return std::nullopt;
  std::int64_t value = 0;
  for (; at < text.size(); ++at) {
    char c = text[at];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
    // Testing after each digit also rules out overflow: the value is at most 65535 before a step,
    // so it can reach no more than 655359. "70000" fails on its fifth digit, and a longer text
    // fails no later than its first excess.
    if (value > 65535) return std::nullopt;
  }
  // "-0" passes as 0, while "-1" is refused.
  if (negative && value != 0) return std::nullopt;
  return value;
}

std::int64_t effectivePort(std::int64_t stored) {
  return stored == 0 ? AppSettingsKeys::kDefaultAutomationPort : stored;
}

std::vector<UsageLine> usage(std::int64_t storedPort) {
  const std::string host = "http://127.0.0.1:" + std::to_string(effectivePort(storedPort));
  return {
      {"List profiles:", "curl " + host + "/profiles"},
      {"Create session:", "curl -X POST " + host + "/sessions -d '{\"profile\":\"Private Browsing\"}'"},
      {"List sessions:", "curl " + host + "/sessions"},
      {"Close session:", "curl -X DELETE " + host + "/sessions/<id>"},
  };
}

std::string referenceBase(const std::string& bindAddress, std::int64_t storedPort) {
  return "http://" + bindAddress + ":" + std::to_string(effectivePort(storedPort));
}

std::vector<Endpoint> endpoints(const std::string& bindAddress, std::int64_t storedPort) {
  const std::string base = referenceBase(bindAddress, storedPort);
  return {
      {"GET", "/health", "Health check", "curl " + base + "/health"},
      {"GET", "/profiles", "List available profiles", "curl " + base + "/profiles"},
      {"GET", "/sessions", "List active sessions", "curl " + base + "/sessions"},
      {"POST", "/sessions", "Create a new browser session",
       "curl -X POST " + base + "/sessions -d '{\"profile\":\"Work\"}'"},
      {"GET", "/sessions/:id", "Get session info", "curl " + base + "/sessions/<id>"},
      {"DELETE", "/sessions/:id", "Close a session", "curl -X DELETE " + base + "/sessions/<id>"},
      {"GET", "/sessions/:id/trace", "Get session trace events", "curl " + base + "/sessions/<id>/trace"},
      {"WS", "/cdp/:id/...", "Chrome DevTools Protocol WebSocket proxy", std::nullopt},
  };
}

namespace {

// Decodes one sequence per round: the lead byte gives the number of continuation bytes, and each
// of those adds six bits to the code point.
bool isUTF8(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    std::uint32_t code = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      code = c & 0x07;
    } else {
      // A continuation byte without a lead, or a byte from 0xF8 up, cannot start a sequence.
      return false;
    }
    // i + extra is the index of the sequence's last byte, so a text cut short is refused before
    // any read past its end.
    if (i + extra >= text.size()) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      unsigned char next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return false;
      code = (code << 6) | (next & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    static constexpr std::uint32_t minimum[] = {0, 0x80, 0x800, 0x10000};
    // For example, the bytes C0 AF decode to 0x2F, below the two-byte minimum of 0x80, and are
    // refused.
    if (code < minimum[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::optional<std::string> validExecutablePath(const std::string& raw) {
  if (raw.empty() || !isUTF8(raw)) return std::nullopt;
  return raw;
}

std::string mcpSnippet(const std::optional<std::string>& executablePath) {
  auto valid = executablePath ? validExecutablePath(*executablePath) : std::nullopt;
  // dump() adds the quotes and escapes, so the result goes into the text below without quotes of
  // its own. It throws on invalid UTF-8, which is why the path is validated first.
  std::string command = nlohmann::json(valid.value_or(kInstalledExecutable)).dump();
  return "{\n"
         "  \"mcpServers\": {\n"
         "    \"halcyte\": {\n"
         "      \"command\": " +
         command +
         ",\n"
         "      \"args\": [\"mcp\"]\n"
         "    }\n"
         "  }\n"
         "}";
}

}  // namespace halcyte::AutomationReference
