#pragma once

// The one fault a policy document read reports: where (line and dotted path)
// and what.

#include <cstdint>
#include <optional>
#include <string>

namespace halcyte::vizarovav {

struct ParseError {
  // 1-based line of the node at which the fault was found; absent for faults
  // of the document as a whole.
  std::optional<std::int64_t> line;
  // Keys from the root joined by "." with list positions as "[i]", e.g.
  // "filesystem_policy.read_only[2]"; empty for the whole document.
  std::string path;
  std::string message;

  // "line 3: version: must be 1"; each piece only when its field is present.
  std::string description() const;
  bool operator==(const ParseError&) const = default;
};

}  // namespace halcyte::vizarovav
