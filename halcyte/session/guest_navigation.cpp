/*
 * Vets a URL, then builds its launch line from the inside out, quoting for su's shell first and
 * the console shell second.
 */
#include "halcyte/session/guest_navigation.h"

#include <algorithm>

#include "Platform/http/url.h"
#include "SandboxEngine/base/shell_escape.h"
#include "SandboxEngine/vm/warm_vm.h"

namespace halcyte {

bool isConsoleSafeURL(const std::string& url) {
  // all_of is true for an empty string, hence the separate test.
  bool printable = !url.empty() && std::all_of(url.begin(), url.end(), [](char c) {
    auto byte = static_cast<unsigned char>(c);
    return byte >= 0x21 && byte <= 0x7E;
  });
  return printable && isAbsoluteURL(url);
}

std::optional<std::string> guestBrowserLaunchLine(const std::string& url, const std::optional<UUID>& persistentProfile) {
  if (!isConsoleSafeURL(url)) return std::nullopt;
  std::string arguments = shellEscape(url);
  if (persistentProfile) arguments = "--user-data-dir=/home/chrome/." + persistentProfile->string() + " " + arguments;
  std::string command = "DISPLAY=:0 chromium-browser " + arguments;
  // The & stays outside the quotes, so the console shell backgrounds su itself.
  std::string line = "su chrome -c " + shellEscape(command) + " &";
  // Measured after both quotings, which add bytes; exactly the limit still passes.
  if (line.size() > ConsolePipes::kMaxLineBytes) return std::nullopt;
  return line;
}

}  // namespace halcyte
