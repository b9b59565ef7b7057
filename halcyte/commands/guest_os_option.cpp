/*
 * Compares a lowercased copy of the text with the two guest names and leaves the original
 * untouched, so the message shows what was typed.
 */
#include "halcyte/commands/guest_os_option.h"

#include <algorithm>
#include <cctype>

#include "halcyte/commands/command_exit.h"

namespace halcyte {

GuestOS parseGuestOS(const std::string& text, std::FILE* out) {
  std::string lower = text;
  // std::tolower is undefined for negative char values, hence the unsigned char parameter.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return char(std::tolower(c)); });
  if (lower == "linux") return GuestOS::linux;
  if (lower == "macos") return GuestOS::macOS;
  std::fprintf(out, "Unknown OS '%s'. Use 'linux' or 'macOS'.\n", text.c_str());
  std::fflush(out);
  throw CommandFailure();
}

}  // namespace halcyte
