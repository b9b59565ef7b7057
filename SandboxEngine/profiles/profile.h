#pragma once

// A browser profile: identity, name, note, colour and settings. A plain value.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "Platform/core/result.h"
#include "Platform/core/uuid.h"
#include "SandboxEngine/base/decode_failure.h"
#include "SandboxEngine/profiles/profile_settings.h"

namespace halcyte {

class Profile {
 public:
  // A new profile: a fresh random id, created now, never used.
  Profile(std::string name, std::string comments, std::optional<ProfileColor> color, ProfileSettings settings);
  // A profile with a known identity (read from a document, or a managed profile).
  Profile(UUID id, std::string name, std::string comments, std::optional<ProfileColor> color,
          ProfileSettings settings, double createdAt, std::optional<double> lastUsedAt);

  const UUID& id() const { return id_; }

  std::string name;
  std::string comments;
  std::optional<ProfileColor> color;  // window border colour; absent means none
  ProfileSettings settings;
  double createdAt = 0;                // seconds since 1970
  std::optional<double> lastUsedAt;    // absent means never used

  bool isPersistent() const { return settings.persistent; }
  bool isEncrypted() const { return settings.persistent && settings.encryptOnDisk; }

  // The profile object: "id", "name", "comments", "color" when set,
  // "settings", "createdAt", "lastUsedAt" when set; dates in whole seconds.
  nlohmann::ordered_json toJSON(ProfileSettings::Secrets secrets = ProfileSettings::Secrets::include) const;
  // "id" and "name" are required; a missing "createdAt" is the time of
  // reading; a legacy "isPersistent": true turns on persistence and encryption.
  static Result<Profile, DecodeFailure> fromJSON(const nlohmann::json& json);
  // How deep a profile document may nest arrays and objects: a profile nests
  // four levels (its settings, a list in them, an entry's members); a deeper
  // document, which may be a file a user names, is not one.
  static constexpr int kMaxDocumentNesting = 32;
  // The profile.json document: pretty-printed, without the secret settings.
  std::string documentText() const;
  static Result<Profile, DecodeFailure> fromDocumentText(std::string_view text);

  bool operator==(const Profile&) const = default;

 private:
  UUID id_;
};

}  // namespace halcyte
