/*
 * Converts a managed profile and its nested records to and from JSON. Reading is strict: fromJSON
 * checks one member after another and returns the first failure, with a dotted path to the member
 * at fault, so a caller gets a whole profile or none. The helpers at the top separate a missing
 * member from one of the wrong type, and the nested readers receive their own path to extend.
 * Unknown members are ignored.
 */
#include "SandboxEngine/managed/managed_profile.h"

#include <cmath>

#include "Platform/core/iso8601.h"

namespace halcyte {
namespace {

// The path is empty at the top level: "" and "id" give "id", while "assets.0" and "sha256" give
// "assets.0.sha256".
std::string memberPath(const std::string& path, const char* key) { return path.empty() ? key : path + "." + key; }

// The member, or a failure naming it.
Result<const nlohmann::json*, DecodeFailure> managedProfileRequired(const nlohmann::json& object, const std::string& path,
                                                      const char* key) {
  auto it = object.find(key);
  // An explicit null counts as missing, so it is reported as missingMember and not as wrongType.
  if (it == object.end() || it->is_null()) return fail(DecodeFailure{DecodeError::missingMember, memberPath(path, key)});
  // Points into the caller's object and is valid only as long as that object lives unchanged.
  return &*it;
}

DecodeFailure wrongType(const std::string& path, const char* key) {
  return {DecodeError::wrongType, memberPath(path, key)};
}

Result<std::string, DecodeFailure> requiredString(const nlohmann::json& object, const std::string& path,
                                                  const char* key) {
  auto member = managedProfileRequired(object, path, key);
  if (!member) return fail(member.error());
  if (!(*member)->is_string()) return fail(wrongType(path, key));
  return (*member)->get<std::string>();
}

Result<std::int64_t, DecodeFailure> requiredInteger(const nlohmann::json& object, const std::string& path,
                                                    const char* key) {
  auto member = managedProfileRequired(object, path, key);
  if (!member) return fail(member.error());
  // No rounding or conversion: 3.0 and "3" are refused as wrongType, as is an integer beyond the
  // int64 range.
  auto value = exactInt64(**member);
  if (!value) return fail(wrongType(path, key));
  return *value;
}

// Takes no path because the dates sit at the top level, where the key alone is the path.
Result<double, DecodeFailure> requiredDate(const nlohmann::json& object, const char* key) {
  auto text = requiredString(object, "", key);
  if (!text) return fail(text.error());
  auto date = parseWholeSecondDate(*text);
  if (!date) return fail(DecodeFailure{DecodeError::malformedDate, key});
  return *date;
}

}  // namespace

std::optional<double> parseWholeSecondDate(std::string_view text) {
  // The form "2026-12-15T08:30:00Z" has exactly 20 characters, so a fraction or a numeric offset
  // such as "+00:00" fails on length. The size test must come first, as it makes text[19] a valid
  // index.
  if (text.size() != 20 || text[19] != 'Z') return std::nullopt;
  return parseISO8601(text);
}

std::optional<std::int64_t> exactInt64(const nlohmann::json& value) {
  // In nlohmann::json is_number_integer is true for unsigned values too, so these are excluded
  // here and get the range check below.
  if (value.is_number_integer() && !value.is_number_unsigned()) return value.get<std::int64_t>();
  if (value.is_number_unsigned()) {
    auto unsignedValue = value.get<std::uint64_t>();
    // The parser stores non-negative integers as unsigned. 9223372036854775807 still fits;
    // 9223372036854775808 would turn negative in the cast and yields nullopt instead.
    if (unsignedValue <= std::uint64_t(INT64_MAX)) return std::int64_t(unsignedValue);
  }
  return std::nullopt;
}

nlohmann::json ManagedAssetMetadata::toJSON() const {
  // The braces become an object, not an array, because each element is a pair that starts with a
  // string.
  return {{"filename", filename}, {"sizeBytes", sizeBytes}, {"sha256", sha256}};
}

Result<ManagedAssetMetadata, DecodeFailure> ManagedAssetMetadata::fromJSON(const nlohmann::json& json,
                                                                           const std::string& path) {
  // The element itself is at fault here, so the failure carries its own path, such as "assets.0",
  // with no member name.
  if (!json.is_object()) return fail(DecodeFailure{DecodeError::wrongType, path});
  auto filename = requiredString(json, path, "filename");
  if (!filename) return fail(filename.error());
  auto size = requiredInteger(json, path, "sizeBytes");
  if (!size) return fail(size.error());
  auto hash = requiredString(json, path, "sha256");
  if (!hash) return fail(hash.error());
  return ManagedAssetMetadata{std::move(filename).value(), *size, std::move(hash).value()};
}

nlohmann::json ManagedMTLSConfig::toJSON() const {
  nlohmann::json json{{"enabled", enabled}};
  // Unset options are left out, not written as null; fromJSON reads either as unset, so the round
  // trip holds.
  if (cnTemplate) json["cnTemplate"] = *cnTemplate;
  if (certValiditySeconds) json["certValiditySeconds"] = *certValiditySeconds;
  return json;
}

Result<ManagedMTLSConfig, DecodeFailure> ManagedMTLSConfig::fromJSON(const nlohmann::json& json,
                                                                     const std::string& path) {
  if (!json.is_object()) return fail(DecodeFailure{DecodeError::wrongType, path});
  ManagedMTLSConfig config;
  auto enabled = managedProfileRequired(json, path, "enabled");
  if (!enabled) return fail(enabled.error());
  if (!(*enabled)->is_boolean()) return fail(wrongType(path, "enabled"));
  config.enabled = (*enabled)->get<bool>();
  // Absent or null leaves the option unset, but a value of another type fails the whole record and
  // is not skipped.
  if (auto it = json.find("cnTemplate"); it != json.end() && !it->is_null()) {
    if (!it->is_string()) return fail(wrongType(path, "cnTemplate"));
    config.cnTemplate = it->get<std::string>();
  }
  if (auto it = json.find("certValiditySeconds"); it != json.end() && !it->is_null()) {
    auto seconds = exactInt64(*it);
    if (!seconds) return fail(wrongType(path, "certValiditySeconds"));
    config.certValiditySeconds = *seconds;
  }
  return config;
}

nlohmann::json ManagedProfile::toJSON() const {
  // Must start as an array: a default json is null, and with no assets it would stay null, which
  // fromJSON refuses as a missing member.
  nlohmann::json assetList = nlohmann::json::array();
  for (const auto& asset : assets) assetList.push_back(asset.toJSON());
  return {{"id", id.string()},
          {"installId", installId},
          {"orgSlug", orgSlug},
          {"version", version},
          {"name", name},
          {"settings", toJSONObject(settings)},
          {"assets", std::move(assetList)},
          {"mtls", mtls.toJSON()},
          {"manifestSignatureB64", manifestSignatureB64},
          {"signingKeyPublicPem", signingKeyPublicPem},
          {"publishedAt", formatISO8601(publishedAt)},
          {"lastSyncedAt", formatISO8601(lastSyncedAt)}};
}

Result<ManagedProfile, DecodeFailure> ManagedProfile::fromJSON(const nlohmann::json& json) {
  if (!json.is_object()) return fail(DecodeFailure{DecodeError::wrongType, ""});
  // Filled step by step and returned only at the end; an early return drops whatever was read so
  // far.
  ManagedProfile profile;

  auto idText = requiredString(json, "", "id");
  if (!idText) return fail(idText.error());
  auto id = UUID::parse(*idText);
  if (!id) return fail(DecodeFailure{DecodeError::malformedUUID, "id"});
  profile.id = *id;

  // Pairs each required text member with the field it fills, so that all five share one check. An
  // empty string is accepted; this loop tests only presence and type.
  for (auto [key, field] : {std::pair{"installId", &profile.installId}, std::pair{"orgSlug", &profile.orgSlug},
                            std::pair{"name", &profile.name},
                            std::pair{"manifestSignatureB64", &profile.manifestSignatureB64},
                            std::pair{"signingKeyPublicPem", &profile.signingKeyPublicPem}}) {
    auto text = requiredString(json, "", key);
    if (!text) return fail(text.error());
    *field = std::move(text).value();
  }

  auto version = requiredInteger(json, "", "version");
  if (!version) return fail(version.error());
  profile.version = *version;

  auto settings = managedProfileRequired(json, "", "settings");
  if (!settings) return fail(settings.error());
  if (!(*settings)->is_object()) return fail(wrongType("", "settings"));
  // Each setting is converted on its own, so a value AnyCodable refuses is reported under its key,
  // for example "settings.x".
  for (auto it = (*settings)->begin(); it != (*settings)->end(); ++it) {
    auto value = AnyCodable::fromJSON(it.value());
    if (!value) return fail(DecodeFailure{DecodeError::wrongType, "settings." + it.key()});
    profile.settings.emplace(it.key(), std::move(value).value());
  }

  auto assets = managedProfileRequired(json, "", "assets");
  if (!assets) return fail(assets.error());
  if (!(*assets)->is_array()) return fail(wrongType("", "assets"));
  for (std::size_t i = 0; i < (*assets)->size(); ++i) {
    // The index becomes part of the path: a second asset without its hash is reported as
    // "assets.1.sha256".
    auto asset = ManagedAssetMetadata::fromJSON((**assets)[i], "assets." + std::to_string(i));
    if (!asset) return fail(asset.error());
    profile.assets.push_back(std::move(asset).value());
  }

  // The mtls object is required even for a profile that doesn't use it; such a profile carries
  // enabled as false.
  auto mtls = managedProfileRequired(json, "", "mtls");
  if (!mtls) return fail(mtls.error());
  auto config = ManagedMTLSConfig::fromJSON(**mtls, "mtls");
  if (!config) return fail(config.error());
  profile.mtls = std::move(config).value();

  // Both dates must have the whole-second UTC form; any other text is malformedDate, while a
  // number is wrongType.
  auto published = requiredDate(json, "publishedAt");
  if (!published) return fail(published.error());
  profile.publishedAt = *published;
  auto synced = requiredDate(json, "lastSyncedAt");
  if (!synced) return fail(synced.error());
  profile.lastSyncedAt = *synced;
  return profile;
}

}  // namespace halcyte
