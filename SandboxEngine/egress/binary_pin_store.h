#pragma once

// A bounded memory of executable path -> content digest. It accepts identity
// evidence once and afterwards refuses any evidence in which a known
// executable has changed. A plain value: its owner keeps it between calls and
// serialises them; nothing is persisted.

#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace halcyte::vizarovav {

struct BinaryPinStore {
  // The most paths the store holds.
  static constexpr size_t capacity = 4096;

  std::map<std::string, std::string> pins;  // absolute path -> digest

  // (executable path, SHA-256 digest as text), in the order the evidence lists them.
  using Evidence = std::vector<std::pair<std::string, std::string>>;

  // Nothing when the evidence is accepted (its new paths are then pinned),
  // else why it is refused; a refusal changes nothing.
  std::optional<std::string> verifyOrPin(const Evidence& evidence);

  bool operator==(const BinaryPinStore&) const = default;
};

}  // namespace halcyte::vizarovav
