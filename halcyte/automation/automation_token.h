#pragma once

// The per-install API token: 32 random bytes as 64 lower-case hexadecimal
// characters, in "automation-token" under the config directory, readable by
// the user alone (0600). Peers other than loopback must present it; the
// `mcp` command reads the same file. The token is never logged.

#include <filesystem>
#include <string>

#include "Platform/core/result.h"

namespace halcyte {

// configDirectory() / "automation-token".
std::filesystem::path automationTokenPath();

// The token stored at `path`; a new one is written there (atomically, 0600)
// when the file is missing or does not hold a token. A file readable by
// others is narrowed to 0600.
Result<std::string, SystemError> ensureAutomationToken(const std::filesystem::path& path = automationTokenPath());

// The stored token, for clients; an error when the file is missing or holds
// no token (EINVAL).
Result<std::string, SystemError> readAutomationToken(const std::filesystem::path& path = automationTokenPath());

}  // namespace halcyte
