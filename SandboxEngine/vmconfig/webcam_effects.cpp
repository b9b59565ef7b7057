/*
 * Converts WebcamEffects to a JSON object and back, carrying image bytes as Base64 because JSON
 * strings hold only Unicode text. Both directions spell out the same keys, so a new or renamed
 * field must change in both.
 */
#include "SandboxEngine/vmconfig/webcam_effects.h"

#include "Platform/core/encoding.h"
#include "SandboxEngine/base/json_field_reader.h"

namespace halcyte {

nlohmann::ordered_json WebcamEffects::toJSON() const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["cityName"] = cityName;
  json["timeZoneIdentifier"] = timeZoneIdentifier;
  json["displayName"] = displayName;
  json["displayTitle"] = displayTitle;
  // Only presence is tested, so an image that is present but empty still writes its key.
  if (logoPNGData) json["logoPNGData"] = base64Encode(*logoPNGData);
  json["fontFamily"] = fontFamily;
  json["fontSizePercent"] = fontSizePercent;
  json["faceSwapEnabled"] = faceSwapEnabled;
  if (faceSwapImageData) json["faceSwapImageData"] = base64Encode(*faceSwapImageData);
  return json;
}

Result<WebcamEffects, DecodeFailure> WebcamEffects::fromJSON(const nlohmann::json& json, const std::string& path) {
  WebcamEffects effects;
  // The outcome is checked once, after all the reads, so partly filled effects are never returned.
  // The struct's font defaults do not stand in for missing members.
  JSONFieldReader reader(json, path);
  reader.require("cityName", effects.cityName);
  reader.require("timeZoneIdentifier", effects.timeZoneIdentifier);
  reader.require("displayName", effects.displayName);
  reader.require("displayTitle", effects.displayTitle);
  reader.readBytes("logoPNGData", effects.logoPNGData);
  reader.require("fontFamily", effects.fontFamily);
  reader.require("fontSizePercent", effects.fontSizePercent);
  reader.require("faceSwapEnabled", effects.faceSwapEnabled);
  reader.readBytes("faceSwapImageData", effects.faceSwapImageData);
  if (!reader.ok()) return fail(reader.failure());
  return effects;
}

}  // namespace halcyte
