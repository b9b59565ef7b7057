#include "halcyte/profile-settings/extension_id.h"

#include "SandboxEngine/profiles/extension_cache.h"
#include "halcyte/profile-settings/settings_text.h"

#ifndef HALCYTE_EXTENSION_STORE_HOST
#define HALCYTE_EXTENSION_STORE_HOST "chromewebstore.google.com"
#endif

namespace halcyte {
namespace {

constexpr std::size_t kIDLength = 32;

bool isIDLetter(char c) { return c >= 'a' && c <= 'p'; }

// The ID that a match starting at `at` (the host) gives, if the text
// matches "<host>/detail/[^/]+/([a-p]{32})" there. Scanned by hand: the
// path part is everything up to the next slash, so there is one way to
// match, and no input can make the scan backtrack.
std::optional<std::string> matchAt(std::string_view text, std::size_t at, std::string_view prefix) {
  std::size_t part = at + prefix.size();
  std::size_t slash = text.find('/', part);
  if (slash == std::string_view::npos || slash == part) return std::nullopt;
  std::string_view id = text.substr(slash + 1, kIDLength);
  if (id.size() != kIDLength) return std::nullopt;
  for (char c : id) {
    if (!isIDLetter(c)) return std::nullopt;
  }
  return std::string(id);
}

}  // namespace

std::string extensionStoreHost() { return HALCYTE_EXTENSION_STORE_HOST; }

std::optional<std::string> parseExtensionID(std::string_view text) {
  const std::string prefix = extensionStoreHost() + "/detail/";
  for (std::size_t at = text.find(prefix); at != std::string_view::npos; at = text.find(prefix, at + 1)) {
    if (auto id = matchAt(text, at, prefix)) return id;
  }
  std::string_view bare = trimmedWhitespaceAndNewlines(text);
  if (ExtensionCache::isValidExtensionID(bare)) return std::string(bare);
  return std::nullopt;
}

}  // namespace halcyte
