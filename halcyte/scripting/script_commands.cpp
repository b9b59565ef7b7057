/*
 * Carries out script requests on profiles, app settings and sessions, and hands the outcome to a
 * completion as a ScriptResult. perform refuses overlong text first, then passes the command to
 * its handler. Deleting a profile, reading or storing a secret and changing an app setting may
 * answer later, from a keyring or alert callback; the other handlers answer at once. Profile
 * settings are changed on a copy and checked before the host gets them, while app settings are
 * stored first and acted on afterwards. The host may be absent, so handlers test context.app or
 * rely on findProfile and findSession, which then find nothing.
 */
#include "halcyte/scripting/script_commands.h"

#include <arpa/inet.h>

#include <QCoreApplication>
#include <QString>
#include <algorithm>

#include "Platform/core/encoding.h"
#include "Platform/core/log.h"
#include "SandboxEngine/bridges/vpn_keychain.h"
#include "SandboxEngine/vmconfig/app_settings_keys.h"
#include "SandboxEngine/vmconfig/vm_config.h"
#include "halcyte/scripting/script_setting_keys.h"

namespace halcyte {

// An argument of another JSON type counts as absent: a number 5 under "toValue" gives nothing
// here, and callers then fall back with value_or.
std::optional<std::string> ScriptInput::text(const char* key) const {
  auto found = arguments.find(key);
  if (found == arguments.end() || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

// Only a JSON true counts. A missing key, the text "true" or the number 1 all read as false.
bool ScriptInput::flag(const char* key) const {
  auto found = arguments.find(key);
  return found != arguments.end() && found->is_boolean() && found->get<bool>();
}

namespace ScriptCommands {
namespace {

using K = AppSettingsKeys;

// Looks the English text up in the "ScriptCommands" translation context; Qt returns the English
// itself when no translation is installed.
std::string text(const char* english) {
  return QCoreApplication::translate("ScriptCommands", english).toStdString();
}

// Goes through QString so that letters outside ASCII fold too: "É" and "é" compare equal, which a
// byte-wise lower-casing would miss.
std::string scriptCommandsLowerCased(const std::string& value) { return QString::fromStdString(value).toLower().toStdString(); }

ScriptResult rejected(const char* prefix, const std::string& input) { return ScriptResult::failure(prefix + input); }

// Compares the id as exact text. Without a host it finds nothing, so a caller that got a session
// may use context.app without testing it again.
std::optional<ScriptSession> findSession(const ScriptContext& context, const std::string& id) {
  if (!context.app) return std::nullopt;
  for (auto& session : context.app->sessions()) {
    if (session.id.string() == id) return session;
  }
  return std::nullopt;
}

// An IPv4 or IPv6 address literal; no host names, no empty text.
bool isAddressLiteral(const std::string& value) {
  // Sixteen bytes hold the larger of the two results, an IPv6 address; an IPv4 one fills only
  // four. The bytes are thrown away, as only the parse's success matters.
  unsigned char buffer[16];
  return inet_pton(AF_INET, value.c_str(), buffer) == 1 || inet_pton(AF_INET6, value.c_str(), buffer) == 1;
}

// The stored object's text: an integer as its digits, a text as itself.
std::optional<std::string> storedText(const UserDefaults& defaults, const std::string& key) {
  nlohmann::json value = defaults.value(key);
  // A key that was never stored gives no text, which equals no string, so setAppSetting treats its
  // first write as a change.
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  return value.dump();
}

// Restarts every session of the list taken now that has a profile, one after
// the other; one that fails is logged and the next still restarts.
Task<void> restartSessions(std::weak_ptr<ScriptingHost> weak) {
  // The coroutine works on its own copy of the list, since the host's sessions may change while a
  // restart is awaited.
  std::vector<ScriptSession> sessions;
  if (auto host = weak.lock()) sessions = host->sessions();
  for (auto& session : sessions) {
    if (!session.profile) continue;
    // The host is locked anew for each session and held during its restart. If it has gone in the
    // meantime, the remaining sessions are dropped without a log line.
    auto host = weak.lock();
    if (!host) co_return;
    std::exception_ptr failure;
    try {
      auto restarting = host->restartSession(session.id, *session.profile);
      co_await restarting;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) logLine("Scripting", "session restart failed: " + AppState::localizedMessage(failure));
  }
}

// The checks a changed profile must pass before it is saved; a message when it may not be.
std::optional<std::string> refusal(const ScriptContext& context, const Profile& before, const ProfileSettings& after,
                                   const std::string& profileText, const std::string& key) {
  // Each check below looks at a switch from the old value to the new one, so a profile that
  // already has an option on can still have its other settings changed without being asked for
  // consent again. The caller must have made sure that context.app is set.
  const ProfileSettings& old = before.settings;
  if (after.encryptOnDisk != old.encryptOnDisk && context.app->profileDiskExists(before.id())) {
    // The disk was made in the other format; the editor deletes it first.
    return kProfileDiskExists + profileText;
  }
  // Consent that was never recorded counts as not given. A script cannot give it through this
  // call; it only gets the refusal with the key it tried to set.
  if (after.phishingWarning && !old.phishingWarning &&
      !context.defaults.boolValue("phishingConsentAccepted").value_or(false)) {
    return kConsentRequired + key;
  }
  if (after.vpnMode == VPNMode::cloudflareWarp && old.vpnMode != VPNMode::cloudflareWarp &&
      !context.defaults.boolValue("warpEULAAccepted").value_or(false)) {
    return kConsentRequired + key;
  }
  return std::nullopt;
}

// The first text over the limit, by name; none when all fit.
std::optional<std::string> overlongText(const ScriptInput& input) {
  // Sizes are in bytes, not characters, and a text of exactly kMaxTextBytes still passes. The
  // direct parameter is tested first, so it is the one named when several are too long.
  if (input.direct && input.direct->size() > kMaxTextBytes) return std::string("direct parameter");
  for (const auto& [key, value] : input.arguments.items()) {
    if (value.is_string() && value.get_ref<const std::string&>().size() > kMaxTextBytes) return key;
  }
  return std::nullopt;
}

}  // namespace

// The keys setAppSetting accepts; anything else is refused before it reaches the defaults. A new
// key also needs a branch in getAppSetting, or it could be written but not read. Without a branch
// of its own in setAppSetting it is stored as plain text.
const std::vector<const char*>& appSettingKeys() {
  static const std::vector<const char*> keys = {
      K::kMemoryGB,        K::kCPUCount,          K::kKeyboardLayout,  K::kNaturalScrolling,
      K::kSwapCmdCtrl,     K::kDisplayScale,      K::kAppearance,      K::kNetworkMode,
      K::kBridgedInterface, K::kDNSServers,       K::kAutomationEnabled, K::kAutomationPort,
      K::kAutomationBindAddress, K::kPhishingServerURL, K::kLaunchProfileID,
  };
  return keys;
}

// The settings whose change makes setAppSetting restart the pool and offer to restart the open
// sessions. Each must also be in appSettingKeys, or the write is refused before this list is
// consulted.
const std::vector<const char*>& restartKeys() {
  static const std::vector<const char*> keys = {K::kMemoryGB, K::kCPUCount, K::kNetworkMode, K::kBridgedInterface,
                                                K::kDNSServers};
  return keys;
}

namespace {
// One table serves both directions, methodName and commandNamed, so the two cannot disagree. A new
// command needs a row here and a case in perform.
constexpr std::pair<ScriptCommand, const char*> kMethods[] = {
    {ScriptCommand::createProfile, "CreateProfile"},
    {ScriptCommand::deleteProfile, "DeleteProfile"},
    {ScriptCommand::listProfiles, "ListProfiles"},
    {ScriptCommand::getProfileSetting, "GetProfileSetting"},
    {ScriptCommand::setProfileSetting, "SetProfileSetting"},
    {ScriptCommand::getAppSetting, "GetAppSetting"},
    {ScriptCommand::setAppSetting, "SetAppSetting"},
    {ScriptCommand::toggleWarp, "ToggleWarp"},
    {ScriptCommand::openProfileSettings, "OpenProfileSettings"},
    {ScriptCommand::toggleTrace, "ToggleTrace"},
    {ScriptCommand::getTrace, "GetTrace"},
    {ScriptCommand::getAppState, "GetAppState"},
};
}  // namespace

// A command without a row gives an empty string, not a null pointer.
const char* methodName(ScriptCommand command) {
  for (auto& [c, name] : kMethods) {
    if (c == command) return name;
  }
  return "";
}

// The match is exact, including case: "listprofiles" names no command.
std::optional<ScriptCommand> commandNamed(std::string_view method) {
  for (auto& [c, name] : kMethods) {
    if (method == name) return c;
  }
  return std::nullopt;
}

// The JSON type keeps object members ordered by key, so a profile entry comes out as color,
// comments, id, name, persistent, whatever order it was built in. dump throws on text that is not
// valid UTF-8, which is why listProfiles and getAppState catch around this call.
std::string sortedJSON(const nlohmann::json& value) { return value.dump(2); }

std::optional<Profile> findProfile(const ScriptContext& context, const std::string& text) {
  if (!context.app) return std::nullopt;
  // Text that parses as a UUID is looked up as an id only. If no profile has that id the search
  // ends here, even if some profile bears the same text as its name.
  if (auto id = UUID::parse(text)) return context.app->profile(*id);
  std::string wanted = scriptCommandsLowerCased(text);
  // Names match without regard to case, and the first hit in the host's order wins when several
  // profiles share a name.
  for (auto& profile : context.app->allProfiles()) {
    if (scriptCommandsLowerCased(profile.name) == wanted) return profile;
  }
  return std::nullopt;
}

void perform(ScriptCommand command, const ScriptContext& context, const ScriptInput& input,
             std::function<void(ScriptResult)> done) {
  // Checking here, before the switch, spares every handler its own length test.
  if (auto name = overlongText(input)) return done(rejected(kTextTooLong, *name));
  // Each case either calls done with a finished result or passes it on to a handler that will call
  // it. There is no default, so a command without a case would leave its caller without an answer.
  switch (command) {
    case ScriptCommand::createProfile: return done(createProfile(context, input));
    case ScriptCommand::deleteProfile: return deleteProfile(context, input, std::move(done));
    case ScriptCommand::listProfiles: return done(listProfiles(context, input));
    case ScriptCommand::getProfileSetting: return getProfileSetting(context, input, std::move(done));
    case ScriptCommand::setProfileSetting: return setProfileSetting(context, input, std::move(done));
    case ScriptCommand::getAppSetting: return done(getAppSetting(context, input));
    case ScriptCommand::setAppSetting: return setAppSetting(context, input, std::move(done));
    case ScriptCommand::toggleWarp: return done(toggleWarp(context, input));
    case ScriptCommand::openProfileSettings: return done(openProfileSettings(context, input));
    case ScriptCommand::toggleTrace: return done(toggleTrace(context, input));
    case ScriptCommand::getTrace: return done(getTrace(context, input));
    case ScriptCommand::getAppState: return done(getAppState(context, input));
  }
}

// ---- Profiles ----

ScriptResult createProfile(const ScriptContext& context, const ScriptInput& input) {
  // Both failures of this command are answered as ordinary text starting with "error:", not as a
  // failure result, so a script has to look at the text to tell them from a new id.
  if (!context.app) return ScriptResult::text("error: app not ready");
  std::string name = input.directText();
  if (name.empty()) return ScriptResult::text("error: name required");
  ProfileSettings settings;
  settings.persistent = input.flag("persistent");
  // An empty home page is treated like a missing one and leaves the default of ProfileSettings in
  // place.
  if (auto homePage = input.text("homePage"); homePage && !homePage->empty()) settings.homePage = *homePage;
  settings.enableGPU = true;
  settings.enableAudio = true;
  std::optional<ProfileColor> color;
  if (auto raw = input.text("color")) color = fromRawValue<ProfileColor>(*raw);
  Profile profile = context.app->createProfile(name, input.text("comments").value_or(""), color, std::move(settings));
  return ScriptResult::text(profile.id().string());
}

void deleteProfile(const ScriptContext& context, const ScriptInput& input, std::function<void(ScriptResult)> done) {
  if (!context.app) return done(ScriptResult::nothing());
  std::string text = input.directText();
  auto profile = findProfile(context, text);
  if (!profile) return done(rejected(kProfileNotFound, text));
  // The store never deletes a managed profile, and an open one would lose its disk under a running VM.
  if (context.app->isManaged(profile->id())) return done(rejected(kManagedProfile, text));
  // Both refusals come before the host is asked to delete, so a refused profile keeps its secrets
  // as well as its disk.
  if (context.app->hasProfileResourcesInUse(profile->id())) return done(rejected(kProfileOpen, text));
  // Answers once the keyring has let go of the profile's secrets, or has not answered in time.
  context.app->deleteProfile(profile->id(), [text, done = std::move(done)](std::vector<std::string> leftovers) {
    // An empty list means that everything went. Otherwise the failure names the profile and adds
    // each leftover on a line of its own.
    if (leftovers.empty()) return done(ScriptResult::nothing());
    std::string message = kProfileNotRemoved + text;
    for (auto& line : leftovers) message += "\n" + line;
    done(ScriptResult::failure(message));
  });
}

ScriptResult listProfiles(const ScriptContext& context, const ScriptInput&) {
  if (!context.app) return ScriptResult::text("[]");
  nlohmann::json list = nlohmann::json::array();
  for (auto& profile : context.app->allProfiles()) {
    nlohmann::json entry = {{"id", profile.id().string()},
                            {"name", profile.name},
                            {"persistent", profile.settings.persistent}};
    // Colour and comments appear only when the profile has them, so readers must expect the
    // members to be missing.
    if (profile.color) entry["color"] = std::string(rawValue(*profile.color));
    if (!profile.comments.empty()) entry["comments"] = profile.comments;
    list.push_back(std::move(entry));
  }
  try {
    return ScriptResult::text(sortedJSON(list));
  } catch (const nlohmann::json::exception&) {
    return ScriptResult::text("[]");  // a text that is not UTF-8
  }
}

namespace {

// True when `key` reads one of the secret settings, which the store may not
// have read from the keyring yet: its value follows the secrets.
bool readsASecret(std::string_view key) {
  // Works without a list of key names: it reads the key once from settings with every secret set
  // to a marker and once from default settings. "persistent" reads the same in both and is no
  // secret, while a key that returns a secret differs. An unknown key gives nothing both times and
  // counts as no secret. A secret added to secretSettings is covered without a change here.
  ProfileSettings marked;
  for (SecretSetting secret : ProfileSettings::secretSettings) marked.setSecret(secret, "\x01");
  return ScriptSettingKeys::readSetting(marked, key) != ScriptSettingKeys::readSetting(ProfileSettings(), key);
}

}  // namespace

void getProfileSetting(const ScriptContext& context, const ScriptInput& input, std::function<void(ScriptResult)> done) {
  std::string text = input.directText();
  std::string key = input.text("key").value_or("");
  auto profile = findProfile(context, text);
  if (!profile) return done(rejected(kProfileNotFound, text));
  // Name, colour and comments belong to the profile itself, not to its settings, so they are
  // answered before readSetting is asked.
  if (key == "name") return done(ScriptResult::text(profile->name));
  if (key == "color") return done(ScriptResult::text(profile->color ? std::string(rawValue(*profile->color)) : "none"));
  if (key == "comments") return done(ScriptResult::text(profile->comments));
  // This also rejects unknown keys, which is what allows the next line to dereference its result.
  if (!ScriptSettingKeys::readSetting(profile->settings, key)) return done(rejected(kUnknownSettingKey, key));
  if (!readsASecret(key)) return done(ScriptResult::text(*ScriptSettingKeys::readSetting(profile->settings, key)));
  // A secret answers as the keyring holds it, never as "" while unread.
  context.app->profileWithSecrets(
      profile->id(), [text, key, done = std::move(done)](Result<std::optional<Profile>, KeychainFailure> loaded) {
        // Two levels are unpacked: the outer result carries a keyring failure, and the inner
        // optional is empty when there is no profile to read, which can happen if it went away
        // during the wait. Text and key are captured by value because this may run after
        // getProfileSetting has returned.
        if (!loaded) return done(ScriptResult::failure(kKeyringFailed + loaded.error().description()));
        if (!*loaded) return done(rejected(kProfileNotFound, text));
        done(ScriptResult::text(ScriptSettingKeys::readSetting((*loaded)->settings, key).value_or("")));
      });
}

namespace {

// Every setting but the secrets, which go to the keyring.
ScriptResult setStoredProfileSetting(const ScriptContext& context, const ScriptInput& input) {
  if (!context.app) return ScriptResult::nothing();
  std::string text = input.directText();
  std::string key = input.text("key").value_or("");
  std::string value = input.text("toValue").value_or("");
  auto found = findProfile(context, text);
  if (!found) return rejected(kProfileNotFound, text);
  // Changes go to this copy and reach the host only through updateProfile, so a refusal further
  // down leaves the profile as it was.
  Profile profile = *found;
  // The store ignores every change of a managed profile; its secrets are the organisation's.
  if (context.app->isManaged(profile.id())) return rejected(kManagedProfile, text);

  // These three touch no settings, so they skip refusal and are saved directly.
  if (key == "name" || key == "color" || key == "comments") {
    if (key == "name") profile.name = value;
    if (key == "color") profile.color = fromRawValue<ProfileColor>(value);
    if (key == "comments") profile.comments = value;
    context.app->updateProfile(profile);
    return ScriptResult::nothing();
  }

  ProfileSettings settings = profile.settings;
  if (key == ScriptSettingKeys::kAddRootCA) {
    // The name is numbered from the present count: with two certificates in the list the new one
    // becomes "CA-3", and after a clear the numbering starts at "CA-1" again.
    settings.rootCAs.emplace_back("CA-" + std::to_string(settings.rootCAs.size() + 1), value);
  } else if (key == ScriptSettingKeys::kClearRootCAs) {
    settings.rootCAs.clear();
  } else if (!ScriptSettingKeys::writeSetting(settings, key, value)) {
    return rejected(kUnknownSettingKey, key);
  }
  if (key == "persistent" && !settings.persistent) {
    // As the editor does: encryption and phishing detection go with persistence.
    settings.encryptOnDisk = false;
    settings.phishingWarning = false;
  }
  // This must follow the persistence step, because that step can itself change the encryption.
  // Turning "persistent" off on an encrypted profile whose disk exists moves encryptOnDisk from
  // true to false, and the change is refused with kProfileDiskExists.
  if (auto message = refusal(context, profile, settings, text, key)) return ScriptResult::failure(*message);
  profile.settings = std::move(settings);
  context.app->updateProfile(profile);
  return ScriptResult::nothing();
}

}  // namespace

void setProfileSetting(const ScriptContext& context, const ScriptInput& input, std::function<void(ScriptResult)> done) {
  std::string key = input.text("key").value_or("");
  // Pairs each script key with the keyring item it is stored under. A key listed here is sent to
  // storeSecret and does not pass through writeSetting.
  const std::pair<const char*, const char*> secrets[] = {
      {ScriptSettingKeys::kIKEv2Secret, VPNKeychain::ikev2Password},
      {ScriptSettingKeys::kIKEv2PSKSecret, VPNKeychain::ikev2PSK},
      {ScriptSettingKeys::kOpenVPNSecret, VPNKeychain::openVPNPassword},
  };
  for (auto& [secretKey, itemName] : secrets) {
    // Without a host no pair matches, and the call falls through to setStoredProfileSetting, which
    // then answers with nothing.
    if (key != secretKey || !context.app) continue;
    std::string text = input.directText();
    auto profile = findProfile(context, text);
    if (!profile) return done(rejected(kProfileNotFound, text));
    // The store ignores every change of a managed profile; its secrets are the organisation's.
    if (context.app->isManaged(profile->id())) return done(rejected(kManagedProfile, text));
    // Answers once the keyring has taken the secret, refused it or not answered in time.
    context.app->storeSecret(profile->id(), itemName, input.text("toValue").value_or(""),
                             [key, done = std::move(done)](Result<void, KeychainFailure> stored) {
                               if (stored) return done(ScriptResult::nothing());
                               logLine("Scripting", "cannot store " + key + ": " + stored.error().description());
                               done(ScriptResult::failure(kKeyringFailed + stored.error().description()));
                             });
    // done has been moved into the callback by now, so the loop must not go on to the call below
    // it.
    return;
  }
  done(setStoredProfileSetting(context, input));
}

// ---- App-wide settings ----

ScriptResult getAppSetting(const ScriptContext& context, const ScriptInput& input) {
  std::string key = input.directText();
  const UserDefaults& defaults = context.defaults;
  auto integer = [&](const char* name) { return ScriptResult::text(std::to_string(K::integerValue(defaults, name))); };
  auto boolean = [&](bool value) { return ScriptResult::text(value ? "true" : "false"); };
  auto string = [&](const char* name) { return ScriptResult::text(K::stringValue(defaults, name)); };

  // This and the other reads use only the defaults and the host settings, so they work before the
  // app is ready.
  if (key == K::kMemoryGB || key == K::kCPUCount || key == K::kAutomationPort) return integer(key.c_str());
  if (key == K::kKeyboardLayout) {
    // With nothing stored, the script gets the layout detected from the host, so an unset key
    // still has a useful answer.
    return ScriptResult::text(defaults.stringValue(key).value_or(
        VMConfig::detectKeyboardLayout(context.hostSettings, defaults)));
  }
  if (key == K::kNaturalScrolling) {
    // The test is for presence, not for the value: a stored false is returned as "false" and does
    // not trigger detection.
    if (auto stored = defaults.boolValue(key)) return boolean(*stored);
    return boolean(VMConfig::detectNaturalScrolling(context.hostSettings, defaults));
  }
  if (key == K::kDisplayScale) {
    if (auto stored = defaults.integerValue(key)) return ScriptResult::text(std::to_string(*stored));
    return ScriptResult::text(std::to_string(VMConfig::detectDisplayScale(context.hostSettings)));
  }
  if (key == K::kSwapCmdCtrl || key == K::kAutomationEnabled) return boolean(K::boolValue(defaults, key.c_str()));
  if (key == K::kAppearance || key == K::kNetworkMode || key == K::kBridgedInterface || key == K::kDNSServers ||
      key == K::kAutomationBindAddress || key == K::kPhishingServerURL || key == K::kLaunchProfileID) {
    return string(key.c_str());
  }
  return rejected(kUnknownAppSetting, key);
}

void setAppSetting(const ScriptContext& context, const ScriptInput& input, std::function<void(ScriptResult)> done) {
  std::string key = input.directText();
  std::string value = input.text("toValue").value_or("");
  bool truthy = ScriptSettingKeys::isTruthy(value);
  auto isKnown = std::any_of(appSettingKeys().begin(), appSettingKeys().end(),
                             [&](const char* known) { return key == known; });
  if (!isKnown) return done(rejected(kUnknownAppSetting, key));
  // Must be read before the set below, as it is later compared with the new value to see whether
  // anything changed.
  std::optional<std::string> before = storedText(context.defaults, key);

  // The value to store; a number its consumer cannot use is refused.
  nlohmann::json stored;
  // Text in which wholeNumber finds no number takes the fallback instead of being refused. For the
  // display scale "abc" is stored as 2, while "3" is a number outside the range and is refused.
  auto whole = [&](std::int64_t fallback) { return ScriptSettingKeys::wholeNumber(value).value_or(fallback); };
  if (key == K::kMemoryGB || key == K::kCPUCount) {
    std::int64_t number = whole(0);
    if (number < 0) return done(rejected(kValueOutOfRange, key));
    stored = number;
  } else if (key == K::kDisplayScale) {
    std::int64_t number = whole(2);
    if (number != 1 && number != 2) return done(rejected(kValueOutOfRange, key));
    stored = number;
  } else if (key == K::kAutomationPort) {
    std::int64_t number = whole(K::kDefaultAutomationPort);
    // Both ends are allowed: 0 and 65535 are stored, 65536 is refused.
    if (number < 0 || number > 65535) return done(rejected(kValueOutOfRange, key));
    stored = number;
  } else if (key == K::kNaturalScrolling || key == K::kSwapCmdCtrl || key == K::kAutomationEnabled) {
    stored = truthy;
  } else if (key == K::kAutomationBindAddress) {
    // Only an address literal: the server binds it as given.
    if (!isAddressLiteral(value)) return done(rejected(kInvalidAddress, value));
    stored = value;
  } else if (key == K::kLaunchProfileID) {
    if (value.empty()) {
      stored = "";
    } else {
      std::optional<Profile> match;
      if (context.app) {
        for (auto& profile : context.app->allProfiles()) {
          // Unlike findProfile, this compares the name with its case, and the id as exact text.
          // Without a host nothing matches and the value is refused.
          if (profile.id().string() == value || profile.name == value) {
            match = profile;
            break;
          }
        }
      }
      if (!match) return done(rejected(kProfileNotFound, value));
      // The id is stored even when the script gave a name, so renaming the profile later does not
      // break the choice.
      stored = match->id().string();
    }
  } else {
    stored = value;
  }
  context.defaults.set(key, stored);

  // The value is already saved here; only the effects on a running app need the host.
  if (!context.app) return done(ScriptResult::nothing());
  if (key == K::kAutomationEnabled) {
    if (truthy) {
      context.app->startAutomationServerIfNeeded();
    } else {
      context.app->stopAutomationServer();
    }
    return done(ScriptResult::nothing());
  }
  bool restarts = std::any_of(restartKeys().begin(), restartKeys().end(), [&](const char* k) { return key == k; });
  // The comparison is between texts: with 8 stored, before is "8", so writing "8" again restarts
  // nothing, while "16" goes on.
  if (!restarts || before == value) return done(ScriptResult::nothing());
  // The pool restarts whatever the user answers below; the alert only decides about sessions that
  // are already open.
  context.app->restartPool();
  if (context.app->sessions().empty()) return done(ScriptResult::nothing());

  Alert alert;
  alert.style = Alert::Style::informational;
  alert.messageText = text("Restart sessions?");
  alert.informativeText = text("Hardware settings have changed. Restart all browser sessions to apply them?");
  alert.buttons = {text("Restart All"), text("Later")};
  // The alert may stay open for a long time, so the callback holds the host weakly and does not
  // keep it alive.
  std::weak_ptr<ScriptingHost> weak = context.app;
  context.alerts.beginSheet(alert, nullptr, [weak, done = std::move(done)](AlertResponse response) {
    // Button 0 is "Restart All", the first in the list above, so reordering the buttons would
    // change what this does. The script is answered as soon as the user has chosen, without
    // waiting for the restarts.
    if (response.button == 0) spawn(restartSessions(weak));
    done(ScriptResult::nothing());
  });
}

// ---- Sessions ----

ScriptResult toggleWarp(const ScriptContext& context, const ScriptInput& input) {
  if (!context.app) return ScriptResult::nothing();
  auto session = findSession(context, input.directText());
  if (!session) return rejected(kSessionNotFound, input.directText());
  context.app->toggleWarp(session->id);
  return ScriptResult::nothing();
}

ScriptResult toggleTrace(const ScriptContext& context, const ScriptInput& input) {
  if (!context.app) return ScriptResult::nothing();
  auto session = findSession(context, input.directText());
  if (!session) return rejected(kSessionNotFound, input.directText());
  context.app->toggleTraceRecording(session->id);
  return ScriptResult::nothing();
}

ScriptResult getTrace(const ScriptContext& context, const ScriptInput& input) {
  auto session = findSession(context, input.directText());
  if (!session) return ScriptResult::text("[]");
  auto trace = context.app->traceJSON(session->id);
  // The trace is passed on as raw text and not through dump, so its encoding has to be checked
  // here. A missing trace, a bad one and an unknown session all give an empty array.
  if (!trace || !isValidUTF8(*trace)) return ScriptResult::text("[]");
  return ScriptResult::text(std::move(*trace));
}

ScriptResult openProfileSettings(const ScriptContext& context, const ScriptInput& input) {
  if (!context.app) return ScriptResult::nothing();
  std::string text = input.directText();
  auto profile = findProfile(context, text);
  if (!profile) return rejected(kProfileNotFound, text);
  // The category is optional and is handed over as it is, without being checked here.
  context.app->openProfileSettings(profile->id(), input.text("category"));
  return ScriptResult::nothing();
}

ScriptResult getAppState(const ScriptContext& context, const ScriptInput&) {
  if (!context.app) return ScriptResult::text("{}");
  nlohmann::json sessions = nlohmann::json::array();
  // The doubled braces build an object with one member; a single pair would add a two-element
  // array instead.
  for (auto& session : context.app->sessions()) sessions.push_back({{"id", session.id.string()}});
  nlohmann::json profiles = nlohmann::json::array();
  for (auto& profile : context.app->allProfiles()) {
    profiles.push_back({{"id", profile.id().string()}, {"name", profile.name}});
  }
  nlohmann::json state = {{"phase", context.app->phase().text()},
                          {"poolReady", context.app->poolReady()},
                          {"sessionCount", context.app->sessionCount()},
                          {"sessions", std::move(sessions)},
                          {"profiles", std::move(profiles)}};
  try {
    return ScriptResult::text(sortedJSON(state));
  } catch (const nlohmann::json::exception&) {
    // One profile name that is not UTF-8 makes the whole dump throw, so the answer is then an
    // empty object and not a partial state.
    return ScriptResult::text("{}");
  }
}

}  // namespace ScriptCommands
}  // namespace halcyte
