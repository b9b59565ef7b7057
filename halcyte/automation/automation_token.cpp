/*
 * Keeps the API token in a file that only its owner can read. Both entry points accept a stored
 * token by the same check, so whatever ensureAutomationToken writes, readAutomationToken takes
 * back. Only ensureAutomationToken changes the disk.
 */
#include "halcyte/automation/automation_token.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "Platform/core/encoding.h"
#include "Platform/core/paths.h"
#include "Platform/core/random.h"
#include "halcyte/automation/automation_limits.h"

namespace halcyte {
namespace {

// Two characters per byte, so 32 bytes need exactly 64; upper-case digits are refused.
bool isToken(std::string_view text) {
  return text.size() == 2 * automation::kTokenBytes &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lets a file that ends in a line break still pass isToken; leading spaces stay and fail it.
std::string automationTokenTrimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

}  // namespace

std::filesystem::path automationTokenPath() { return configDirectory() / automation::kTokenFileName; }

Result<std::string, SystemError> readAutomationToken(const std::filesystem::path& path) {
  auto contents = readFile(path);
  if (!contents) return fail(contents.error());
  std::string token = automationTokenTrimmed(std::move(*contents));
  if (!isToken(token)) return fail(SystemError{"read token " + path.string(), EINVAL});
  return token;
}

Result<std::string, SystemError> ensureAutomationToken(const std::filesystem::path& path) {
  if (auto existing = readAutomationToken(path)) {
    struct stat info {};
    // 077 covers the group and other bits: 0644 & 077 is 044, so the mode is narrowed, while 0600
    // gives 0 and stays.
    if (::stat(path.c_str(), &info) == 0 && (info.st_mode & 077) != 0 && ::chmod(path.c_str(), 0600) != 0)
      return fail(SystemError::fromErrno("chmod " + path.string()));
    return existing;
  }
  // The error can be dropped because a directory that is still missing makes the write below fail,
  // and that failure is returned.
  std::error_code ignored;
  std::filesystem::create_directories(path.parent_path(), ignored);
  std::string token = hexEncode(randomBytes(automation::kTokenBytes));
  if (auto written = writeFileAtomically(path, token, 0600); !written) return fail(written.error());
  return token;
}

}  // namespace halcyte
