#pragma once

// The sandbox-policy types that the inspectors read. Stand-ins until the
// policy model lands.

#include <optional>
#include <string>
#include <vector>

namespace halcyte {

struct VizaRovavPolicy {
  struct GraphQLOperation {
    std::string type;
    std::optional<std::string> name;
    std::vector<std::string> fields;
    bool operator==(const GraphQLOperation&) const = default;
  };
};

}  // namespace halcyte
