#pragma once

// The engine's few user-facing status texts that are translated, looked up
// by their English text. The engine has no translations of its own: the
// application installs a lookup (backed by its translation catalogue) at
// start-up; without one, or when the lookup has no translation, the English
// key itself is shown. Safe to call from any thread.

#include <functional>
#include <string>
#include <string_view>

namespace halcyte {

using LocalizedStringLookup = std::function<std::string(std::string_view key)>;

// Replaces the process's lookup; an empty function restores the identity.
void setLocalizedStringLookup(LocalizedStringLookup lookup);

// The translation of `key` for the current locale.
std::string localizedString(std::string_view key);

// The translation of a format with one "%@" placeholder, with `argument`
// put in its place.
std::string localizedFormat(std::string_view key, std::string_view argument);

}  // namespace halcyte
