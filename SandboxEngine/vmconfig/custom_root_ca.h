#pragma once

// One extra root certificate that the guest browser trusts.

#include <nlohmann/json.hpp>
#include <string>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/base/decode_failure.h"

namespace halcyte {

struct CustomRootCA {
  UUID id;           // identity in the profile's list
  std::string name;  // display name
  std::string pem;   // the certificate in PEM text form

  CustomRootCA() = default;
  // A new entry with a fresh random id.
  CustomRootCA(std::string name, std::string pem) : id(UUID::random()), name(std::move(name)), pem(std::move(pem)) {}

  // "id" (upper-case UUID text), "name" and "pem", all written and all required.
  nlohmann::ordered_json toJSON() const;
  static Result<CustomRootCA, DecodeFailure> fromJSON(const nlohmann::json& json, const std::string& path = "");

  bool operator==(const CustomRootCA&) const = default;
};

}  // namespace halcyte
