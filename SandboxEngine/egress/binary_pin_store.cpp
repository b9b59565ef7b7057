/*
 * Checks executable identity evidence against digests remembered from earlier calls, and remembers
 * paths it sees for the first time. Validation, comparison and the capacity check all finish
 * before the first insertion, which is what lets a refusal leave the pins untouched.
 */
#include "SandboxEngine/egress/binary_pin_store.h"

#include <algorithm>

#include "SandboxEngine/matching/unicode_text.h"

namespace halcyte::vizarovav {

std::optional<std::string> BinaryPinStore::verifyOrPin(const Evidence& evidence) {
  std::map<std::string, std::string> gathered;
  for (const auto& [path, digest] : evidence) {
    if (path.empty() || path.front() != '/') return "Invalid executable identity path: " + path + " must be absolute";
    if (digest.empty()) return "Invalid executable identity evidence: " + path + " has missing digest";
    auto [it, inserted] = gathered.emplace(path, digest);
    // Repeating a path with the same digest is harmless; two digests for one path are refused.
    if (!inserted && it->second != digest) return "Invalid executable identity: conflicting evidence for " + path;
  }

  // Changed executables are reported in path order, paths compared by their
  // scalars after canonical composition.
  std::vector<std::pair<std::string, const std::string*>> ordered;
  ordered.reserve(gathered.size());
  for (const auto& entry : gathered) ordered.emplace_back(unicode::composed(entry.first), &entry.first);
  std::sort(ordered.begin(), ordered.end(), [](const auto& a, const auto& b) {
    // Distinct spellings can compose to the same text, so the raw path breaks the tie and keeps
    // the order fixed.
    return a.first != b.first ? a.first < b.first : *a.second < *b.second;
  });
  size_t fresh = 0;
  for (const auto& [composedPath, path] : ordered) {
    auto pinned = pins.find(*path);
    if (pinned == pins.end()) {
      ++fresh;
    } else if (pinned->second != gathered.at(*path)) {
      return "Binary integrity violation: " + *path + " executable changed";
    }
  }

  // With 4094 pins there is room for 2, so three new paths are refused together.
  const size_t room = pins.size() >= capacity ? 0 : capacity - pins.size();
  if (fresh > room) {
    return "Binary identity cache capacity exhausted (maximum " + std::to_string(capacity) + " pinned paths)";
  }
  for (const auto& [path, digest] : gathered) pins.emplace(path, digest);
  return std::nullopt;
}

}  // namespace halcyte::vizarovav
