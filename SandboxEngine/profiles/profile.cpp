/*
 * Builds profiles and converts them to and from JSON. Both constructors end in the one that takes
 * every field, and fromJSON uses that one too, so a decoded profile keeps its stored identity.
 * documentText and fromDocumentText wrap the JSON pair for the file form, which leaves the secrets
 * out, so whoever loads a document has to fill them in from elsewhere.
 */
#include "SandboxEngine/profiles/profile.h"

#include "Platform/core/iso8601.h"
#include "SandboxEngine/base/json_field_reader.h"

namespace halcyte {

Profile::Profile(std::string name, std::string comments, std::optional<ProfileColor> color,
                 ProfileSettings settings)
    : Profile(UUID::random(), std::move(name), std::move(comments), color, std::move(settings),
              currentTimeSeconds(), std::nullopt) {}

Profile::Profile(UUID id, std::string name, std::string comments, std::optional<ProfileColor> color,
                 ProfileSettings settings, double createdAt, std::optional<double> lastUsedAt)
    : name(std::move(name)),
      comments(std::move(comments)),
      color(color),
      settings(std::move(settings)),
      createdAt(createdAt),
      lastUsedAt(lastUsedAt),
      id_(id) {}

nlohmann::ordered_json Profile::toJSON(ProfileSettings::Secrets secrets) const {
  nlohmann::ordered_json json = nlohmann::ordered_json::object();
  json["id"] = id_.string();
  json["name"] = name;
  json["comments"] = comments;
  if (color) json["color"] = rawValue(*color);
  json["settings"] = settings.toJSON(secrets);
  // The text keeps whole seconds only, so a profile created at a fractional time does not compare
  // equal to itself after a round trip.
  json["createdAt"] = formatISO8601(createdAt);
  if (lastUsedAt) json["lastUsedAt"] = formatISO8601(*lastUsedAt);
  return json;
}

Result<Profile, DecodeFailure> Profile::fromJSON(const nlohmann::json& json) {
  JSONFieldReader reader(json, "");
  UUID id;
  std::string name;
  std::string comments;
  std::optional<ProfileColor> color;
  ProfileSettings settings;
  // Set before reading, so the value stands when the document has no "createdAt".
  double createdAt = currentTimeSeconds();
  std::optional<double> lastUsedAt;
  bool isPersistent = false;
  reader.require("id", id);
  reader.require("name", name);
  reader.read("comments", comments);
  reader.read("color", color);
  reader.read("settings", settings);
  reader.readDate("createdAt", createdAt);
  reader.readDate("lastUsedAt", lastUsedAt);
  // Earlier versions had one switch for a kept, encrypted disk.
  reader.read("isPersistent", isPersistent);
  // Failures are collected in the reader and checked once here; none of the locals may be used
  // before this.
  if (!reader.ok()) return fail(reader.failure());
  // This has to follow the reading of "settings", because it overrides what was found there. An
  // absent or false switch changes nothing, so newer documents keep their own two values.
  if (isPersistent) {
    settings.persistent = true;
    settings.encryptOnDisk = true;
  }
  return Profile(id, std::move(name), std::move(comments), color, std::move(settings), createdAt, lastUsedAt);
}

std::string Profile::documentText() const {
  // Replace rather than throw on text that is not UTF-8 (a name typed elsewhere).
  return toJSON(ProfileSettings::Secrets::omit).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
}

Result<Profile, DecodeFailure> Profile::fromDocumentText(std::string_view text) {
  // The nesting limit applies while parsing, before any field is decoded.
  auto json = parseJSON(text, kMaxDocumentNesting);
  if (!json) return fail(DecodeFailure{DecodeError::notJSON, ""});
  return fromJSON(*json);
}

}  // namespace halcyte
