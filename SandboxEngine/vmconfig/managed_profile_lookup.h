#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/core/uuid.h"

namespace halcyte {

// What the configuration push reads of managed profiles. The mTLS material
// is not among them: it is in the keychain, which the main sequence never
// waits on, so the claimer reads it beforehand (ClaimRequest::mtls).
class ManagedProfileLookup {
 public:
  virtual ~ManagedProfileLookup() = default;
  virtual std::optional<nlohmann::json> settings(const UUID& profileID) = 0;
  virtual std::optional<std::string> traceEndpoint() = 0;
};

}  // namespace halcyte
