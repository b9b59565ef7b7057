/*
 * Reads and writes one profile document while its secret settings go to and from the keychain.
 * read() decodes the file alone; load() lays the stored secrets over that result and, if the file
 * itself carried any, passes the merged profile to save(), which offers each secret to the store
 * before writeDocument() replaces the file. The set of cleared secrets travels the same path: read
 * from the file, skipped when load() asks the store, and shortened by save() as the store accepts
 * each value.
 */
#include "SandboxEngine/profiles/profile_file.h"

#include <algorithm>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/base/json_field_reader.h"

namespace halcyte {
namespace {

// True when the document's settings object still carries a secret member.
bool documentCarriesSecrets(const nlohmann::json& document) {
  if (!document.is_object()) return false;
  auto settings = document.find("settings");
  if (settings == document.end() || !settings->is_object()) return false;
  for (auto secret : ProfileSettings::secretSettings) {
    auto member = settings->find(ProfileSettings::memberName(secret));
    // A null member counts as absent, but an empty string counts as carried, so load() rewrites
    // such a file too.
    if (member != settings->end() && !member->is_null()) return true;
  }
  return false;
}

constexpr const char* kClearedSecretsMember = "clearedSecrets";

// The document's cleared secrets; a name that is no secret setting is ignored.
ProfileFile::ClearedSecrets documentClearedSecrets(const nlohmann::json& document) {
  ProfileFile::ClearedSecrets cleared;
  if (!document.is_object()) return cleared;
  auto member = document.find(kClearedSecretsMember);
  if (member == document.end() || !member->is_array()) return cleared;
  for (const auto& name : *member) {
    for (auto secret : ProfileSettings::secretSettings) {
      // The type check must come first, because get<std::string>() throws on a number or an
      // object. An array such as ["proxyPassword", 7] yields just the one secret.
      if (name.is_string() && name.get<std::string>() == ProfileSettings::memberName(secret)) cleared.insert(secret);
    }
  }
  return cleared;
}

}  // namespace

const char* ProfileFile::keychainKey(SecretSetting secret) {
  switch (secret) {
    case SecretSetting::wireGuardConfig: return VPNKeychain::wgConfig;
    case SecretSetting::ikev2ProxyPassword: return VPNKeychain::ikev2ProxyPassword;
    case SecretSetting::openVPNConfig: return VPNKeychain::openVPNConfig;
    case SecretSetting::proxyPassword: return VPNKeychain::proxyPassword;
    case SecretSetting::chromeEnrollmentToken: return VPNKeychain::chromeEnrollmentToken;
    case SecretSetting::virusTotalAPIKey: return VPNKeychain::virusTotalAPIKey;
  }
  return "";
}

Result<ProfileFile::Document, ProfileFile::LoadFailure> ProfileFile::read(const std::filesystem::path& file) {
  auto text = readFile(file);
  if (!text) return fail(LoadFailure{LoadFailure::Kind::unreadable, text.error().description()});
  auto json = parseJSON(*text, Profile::kMaxDocumentNesting);
  if (!json) return fail(LoadFailure{LoadFailure::Kind::undecodable, file.string() + ": the file is not JSON"});
  auto decoded = Profile::fromJSON(*json);
  if (!decoded) {
    return fail(LoadFailure{LoadFailure::Kind::undecodable, file.string() + ": " + decoded.error().description()});
  }
  // Both flags come from the raw JSON, since the decoded profile cannot tell a missing member from
  // an empty one.
  Document document{std::move(decoded).value(), documentCarriesSecrets(*json), documentClearedSecrets(*json)};
  // A cleared secret is empty, whatever a file edited by hand carries for it.
  for (auto secret : document.cleared) document.profile.settings.setSecret(secret, "");
  return document;
}

Result<void, ProfileFile::SaveFailure> ProfileFile::writeDocument(const Profile& profile,
                                                                 const std::filesystem::path& file,
                                                                 const StoredSecrets& keptInClear,
                                                                 const ClearedSecrets& cleared) {
  std::string text;
  // With nothing to add, the profile's own text serves; otherwise the JSON is built without
  // secrets and the extra members are put in by hand.
  if (cleared.empty() &&
      std::none_of(keptInClear.begin(), keptInClear.end(), [](const auto& kept) { return kept.has_value(); })) {
    text = profile.documentText();
  } else {
    auto json = profile.toJSON(ProfileSettings::Secrets::omit);
    for (std::size_t i = 0; i < keptInClear.size(); ++i) {
      // Slot i belongs to secretSettings[i], so both arrays must keep the same order.
      if (keptInClear[i]) json["settings"][ProfileSettings::memberName(ProfileSettings::secretSettings[i])] = *keptInClear[i];
    }
    if (!cleared.empty()) {
      auto& names = json[kClearedSecretsMember] = nlohmann::ordered_json::array();
      for (auto secret : cleared) names.push_back(ProfileSettings::memberName(secret));
    }
    // The replace handler substitutes invalid UTF-8 in a string, where the default one would throw
    // and abort the save.
    text = json.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) + "\n";
  }
  auto written = writeFileAtomically(file, text);
  if (!written) return fail(SaveFailure{SaveFailure::Kind::writeFailed, written.error().description()});
  return {};
}

Result<ProfileFile::StoredSecrets, KeychainFailure> ProfileFile::readSecrets(VPNKeychain& secrets,
                                                                             const UUID& profileID) {
  StoredSecrets stored;
  for (std::size_t i = 0; i < ProfileSettings::secretSettings.size(); ++i) {
    auto item = secrets.lookup(profileID, keychainKey(ProfileSettings::secretSettings[i]));
    // One failure discards the whole answer, so a caller cannot mistake an unread secret for one
    // without an item.
    if (!item) return fail(item.error());
    stored[i] = std::move(item.value());
  }
  return stored;
}

Result<Profile, ProfileFile::LoadFailure> ProfileFile::load(const std::filesystem::path& file,
                                                           VPNKeychain& secrets) {
  auto document = read(file);
  if (!document) return fail(document.error());
  Profile profile = std::move(document->profile);
  for (auto secret : ProfileSettings::secretSettings) {
    if (document->cleared.count(secret)) continue;
    // Without a stored value the file's own stays. With "clear-text" as proxyPassword and
    // "from-file" as openVPNConfig in the file, and only "from-store" stored for the latter, the
    // profile gets "clear-text" and "from-store".
    if (auto stored = secrets.retrieve(profile.id(), keychainKey(secret))) profile.settings.setSecret(secret, *stored);
  }
  // This must follow the merge: save() writes every secret setting, so an unmerged profile would
  // overwrite stored items with the file's values or remove them where it has none.
  if (document->carriesSecrets) {
    auto saved = save(profile, file, secrets, document->cleared);
    if (!saved) {
      // A failed move does not fail the load; the caller still gets the profile with its secrets
      // in memory.
      logLine("Profiles", "Failed to move the secrets of '" + profile.name + "' out of " + file.string() + ": " +
                              saved.error().description());
    }
  }
  return profile;
}

bool ProfileFile::carriesSecrets(const std::filesystem::path& file) {
  auto text = readFile(file);
  // False also answers for a file that cannot be read or parsed.
  if (!text) return false;
  auto json = parseJSON(*text, Profile::kMaxDocumentNesting);
  return json && json->is_object() && documentCarriesSecrets(*json);
}

Result<void, ProfileFile::SaveFailure> ProfileFile::save(const Profile& profile, const std::filesystem::path& file,
                                                        VPNKeychain& secrets, ClearedSecrets cleared) {
  for (auto secret : ProfileSettings::secretSettings) {
    const std::string& value = profile.settings.secret(secret);
    auto stored = secrets.store(profile.id(), keychainKey(secret), value);
    if (stored) {
      cleared.erase(secret);  // the store holds what the profile has
      continue;
    }
    if (!value.empty()) {
      // Secrets earlier in the order may already be in the store by now and stay there.
      return fail(SaveFailure{SaveFailure::Kind::secretNotStored,
                              std::string("cannot store ") + ProfileSettings::memberName(secret) + ": " +
                                  stored.error().description()});
    }
    // An empty secret whose old item cannot be removed loses nothing by writing the file.
    logLine("Profiles", std::string("Failed to remove ") + ProfileSettings::memberName(secret) + " of '" +
                            profile.name + "': " + stored.error().detail);
  }
  // Nothing is kept in clear, because every non-empty secret has been stored once the loop ends.
  return writeDocument(profile, file, {}, cleared);
}

}  // namespace halcyte
