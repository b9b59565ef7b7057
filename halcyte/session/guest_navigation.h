#pragma once

// The serial-console line that starts the guest browser on a URL in a
// window whose browser already runs: the guest's console shell runs the
// browser as the user chrome on display :0, in the background. The command
// is quoted twice (once for `su -c`, once for the shell inside it), so the
// URL stays one argument. The console's line discipline acts on control
// bytes before any shell sees them, so only an absolute URL of printable
// ASCII (no space) is ever typed. Pure.

#include <optional>
#include <string>

#include "Platform/core/uuid.h"

namespace halcyte {

// True for an absolute URL made of the printable ASCII characters other
// than space (0x21 to 0x7E).
bool isConsoleSafeURL(const std::string& url);

// "su chrome -c " Q("DISPLAY=:0 chromium-browser " [--user-data-dir=... ] Q(url)) " &"
// (Q: shellEscape) without the line feed; with a persistent profile's id,
// its data folder is passed. None when `url` is not console safe, or when
// the line would be longer than the console takes whole
// (ConsolePipes::kMaxLineBytes).
std::optional<std::string> guestBrowserLaunchLine(const std::string& url, const std::optional<UUID>& persistentProfile);

}  // namespace halcyte
