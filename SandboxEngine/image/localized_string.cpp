/*
 * Keeps one process-wide lookup behind a mutex and turns English keys into display text through
 * it, falling back to the key itself.
 */
#include "SandboxEngine/image/localized_string.h"

#include <memory>
#include <mutex>

namespace halcyte {
namespace {

std::mutex lookupMutex;
std::shared_ptr<const LocalizedStringLookup> currentLookup;

}  // namespace

void setLocalizedStringLookup(LocalizedStringLookup lookup) {
  auto next = lookup ? std::make_shared<const LocalizedStringLookup>(std::move(lookup)) : nullptr;
  std::lock_guard lock(lookupMutex);
  currentLookup = std::move(next);
}

std::string localizedString(std::string_view key) {
  std::shared_ptr<const LocalizedStringLookup> lookup;
  {
    // The lock covers only the pointer copy; that copy keeps the lookup alive while it runs
    // unlocked, even if another thread replaces it.
    std::lock_guard lock(lookupMutex);
    lookup = currentLookup;
  }
  if (!lookup) return std::string(key);
  std::string text = (*lookup)(key);
  return text.empty() ? std::string(key) : text;
}

std::string localizedFormat(std::string_view key, std::string_view argument) {
  std::string text = localizedString(key);
  // Only the first placeholder is replaced; without one the argument is dropped.
  if (auto at = text.find("%@"); at != std::string::npos) text.replace(at, 2, argument);
  return text;
}

}  // namespace halcyte
