#pragma once

// The texts of the Automation pane that tools copy: the port field's rule,
// the ready-made command lines, the endpoint reference and the MCP client
// configuration. Plain functions of the stored settings.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace halcyte::AutomationReference {

// The value a port text stores: a whole decimal number, optionally signed,
// in 0 to 65535; none for anything else (empty, letters, out of range).
std::optional<std::int64_t> parsePort(const std::string& text);

// The port the server listens on for a stored value: 9222 for 0.
std::int64_t effectivePort(std::int64_t stored);

struct UsageLine {
  const char* label;  // English text
  std::string command;
};
// The four Usage commands; the host is always 127.0.0.1.
std::vector<UsageLine> usage(std::int64_t storedPort);

// "http://<bind address>:<port>".
std::string referenceBase(const std::string& bindAddress, std::int64_t storedPort);

struct Endpoint {
  const char* method;
  const char* path;
  const char* description;         // English text
  std::optional<std::string> example;  // the copied command line; none: no copy button
};
std::vector<Endpoint> endpoints(const std::string& bindAddress, std::int64_t storedPort);

// The executable path when it is valid UTF-8, else none.
std::optional<std::string> validExecutablePath(const std::string& raw);
// Where the package installs the executable: the snippet's fallback.
inline constexpr const char* kInstalledExecutable = "/usr/bin/halcyte";

// The ".mcp.json" snippet that runs `<executable> mcp`; the path (or the
// installed one when none) written as a JSON string.
std::string mcpSnippet(const std::optional<std::string>& executablePath);

}  // namespace halcyte::AutomationReference
