/*
 * Converts a root certificate entry to and from JSON, carrying the PEM text unchanged.
 */
#include "SandboxEngine/vmconfig/custom_root_ca.h"

#include "SandboxEngine/base/json_field_reader.h"

namespace halcyte {

nlohmann::ordered_json CustomRootCA::toJSON() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id.string();
  json["name"] = name;
  json["pem"] = pem;
  return json;
}

Result<CustomRootCA, DecodeFailure> CustomRootCA::fromJSON(const nlohmann::json& json, const std::string& path) {
  CustomRootCA ca;
  JSONFieldReader reader(json, path);
  reader.require("id", ca.id);
  reader.require("name", ca.name);
  reader.require("pem", ca.pem);
  // One check after the three reads covers them all, so a partly filled entry is never returned.
  if (!reader.ok()) return fail(reader.failure());
  return ca;
}

}  // namespace halcyte
