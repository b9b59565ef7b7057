#pragma once

// One browser extension of a profile, curated or added by the user.

#include <nlohmann/json.hpp>
#include <string>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/base/decode_failure.h"

namespace halcyte {

struct UserExtension {
  UUID id;                  // identity in the profile's list
  std::string name;         // display name
  std::string extensionID;  // the extension's store identifier (32 letters a to p)
  bool enabled = true;      // installed in the guest when extensions are on
  bool curated = false;     // from the curated list rather than added by the user

  UserExtension() = default;
  // A new, enabled entry with a fresh random id.
  UserExtension(std::string name, std::string extensionID, bool curated)
      : id(UUID::random()), name(std::move(name)), extensionID(std::move(extensionID)), curated(curated) {}

  // "id", "name", "extensionID", "enabled" and "curated", all written and all required.
  nlohmann::ordered_json toJSON() const;
  static Result<UserExtension, DecodeFailure> fromJSON(const nlohmann::json& json, const std::string& path = "");

  bool operator==(const UserExtension&) const = default;
};

}  // namespace halcyte
