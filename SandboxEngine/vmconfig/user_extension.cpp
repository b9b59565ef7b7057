/*
 * Converts one extension entry to and from its JSON object. Both directions spell out the same
 * five keys, so a new field has to be added to each.
 */
#include "SandboxEngine/vmconfig/user_extension.h"

#include "SandboxEngine/base/json_field_reader.h"

namespace halcyte {

nlohmann::ordered_json UserExtension::toJSON() const {
  // ordered_json keeps insertion order, so the keys are written in the order assigned below.
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id.string();
  json["name"] = name;
  json["extensionID"] = extensionID;
  json["enabled"] = enabled;
  json["curated"] = curated;
  return json;
}

Result<UserExtension, DecodeFailure> UserExtension::fromJSON(const nlohmann::json& json, const std::string& path) {
  UserExtension extension;
  JSONFieldReader reader(json, path);
  reader.require("id", extension.id);
  reader.require("name", extension.name);
  reader.require("extensionID", extension.extensionID);
  reader.require("enabled", extension.enabled);
  reader.require("curated", extension.curated);
  // Checked once after all the reads, so a partly filled extension is never returned.
  if (!reader.ok()) return fail(reader.failure());
  return extension;
}

}  // namespace halcyte
