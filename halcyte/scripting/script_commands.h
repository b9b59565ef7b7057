#pragma once

// The twelve script commands: create, list, read, change and delete profiles,
// read and change the app-wide settings, toggle a session's VPN and trace
// recording, fetch a session's trace, open a profile's settings panel and
// report the application's state. Plain functions over the ScriptingHost,
// whatever carries the request (scripting_service.h: D-Bus). A rejected input
// gives an error whose message is one of the prefixes below followed by the
// offending text. Main sequence only.

#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "Platform/core/main_executor.h"
#include "Platform/settings/host_settings.h"
#include "Platform/settings/user_defaults.h"
#include "halcyte/app-state/alert_presenter.h"
#include "halcyte/scripting/scripting_host.h"

namespace halcyte {

enum class ScriptCommand {
  createProfile,
  deleteProfile,
  listProfiles,
  getProfileSetting,
  setProfileSetting,
  getAppSetting,
  setAppSetting,
  toggleWarp,
  openProfileSettings,
  toggleTrace,
  getTrace,
  getAppState,
};

// One request: the direct parameter and the named arguments.
struct ScriptInput {
  // None when missing or not a text; it then counts as the empty text.
  std::optional<std::string> direct;
  // Named arguments: texts, booleans and numbers; a value of any other type is null.
  nlohmann::json arguments = nlohmann::json::object();

  std::string directText() const { return direct.value_or(""); }
  // The named text; none when missing or not a text.
  std::optional<std::string> text(const char* key) const;
  // True only for a boolean true.
  bool flag(const char* key) const;
};

// A command's answer: a text, nothing, or a rejection.
struct ScriptResult {
  std::optional<std::string> value;
  std::optional<std::string> error;

  static ScriptResult nothing() { return {}; }
  static ScriptResult text(std::string value) { return {std::move(value), std::nullopt}; }
  static ScriptResult failure(std::string message) { return {std::nullopt, std::move(message)}; }
  bool operator==(const ScriptResult&) const = default;
};

// What the commands work with besides the application.
struct ScriptContext {
  MainExecutor& executor;
  UserDefaults& defaults;
  HostSettings& hostSettings;  // the host detectors behind three app settings
  AlertPresenter& alerts;      // the restart question; answered through beginSheet without a window
  std::shared_ptr<ScriptingHost> app;  // none: the application is not ready
};

namespace ScriptCommands {

// Message prefixes.
inline constexpr const char* kProfileNotFound = "Profile not found: ";
inline constexpr const char* kSessionNotFound = "Session not found: ";
inline constexpr const char* kUnknownSettingKey = "Unknown setting key: ";
inline constexpr const char* kUnknownAppSetting = "Unknown app setting: ";
inline constexpr const char* kProfileOpen = "Profile is open: ";
inline constexpr const char* kManagedProfile = "Managed profile: ";
inline constexpr const char* kProfileNotRemoved = "Profile not fully removed: ";
inline constexpr const char* kProfileDiskExists = "Profile disk exists: ";
inline constexpr const char* kConsentRequired = "Consent required: ";
inline constexpr const char* kInvalidAddress = "Invalid address: ";
inline constexpr const char* kValueOutOfRange = "Value out of range: ";
inline constexpr const char* kTextTooLong = "Text too long: ";
inline constexpr const char* kKeyringFailed = "Keyring error: ";

// The longest text a command takes, in bytes.
inline constexpr std::size_t kMaxTextBytes = 1 << 20;

// The fifteen app-wide settings scripts can read and write, in table order.
const std::vector<const char*>& appSettingKeys();
// The five whose change restarts the pool, in order.
const std::vector<const char*>& restartKeys();

// The command's name on the bus ("CreateProfile" … "GetAppState").
const char* methodName(ScriptCommand command);
std::optional<ScriptCommand> commandNamed(std::string_view method);

// Runs `command`; `done` runs once with the answer, at once for every
// command but these: SetAppSetting waits for the answer to the restart
// question, DeleteProfile and SetProfileSetting of a secret for the keyring's
// answer (or its time limit), and GetProfileSetting of a secret the store has
// not read from the keyring yet for that read (answered with the keyring's
// error when it fails).
void perform(ScriptCommand command, const ScriptContext& context, const ScriptInput& input,
             std::function<void(ScriptResult)> done);

ScriptResult createProfile(const ScriptContext& context, const ScriptInput& input);
void deleteProfile(const ScriptContext& context, const ScriptInput& input, std::function<void(ScriptResult)> done);
ScriptResult listProfiles(const ScriptContext& context, const ScriptInput& input);
void getProfileSetting(const ScriptContext& context, const ScriptInput& input, std::function<void(ScriptResult)> done);
void setProfileSetting(const ScriptContext& context, const ScriptInput& input, std::function<void(ScriptResult)> done);
ScriptResult getAppSetting(const ScriptContext& context, const ScriptInput& input);
void setAppSetting(const ScriptContext& context, const ScriptInput& input, std::function<void(ScriptResult)> done);
ScriptResult toggleWarp(const ScriptContext& context, const ScriptInput& input);
ScriptResult openProfileSettings(const ScriptContext& context, const ScriptInput& input);
ScriptResult toggleTrace(const ScriptContext& context, const ScriptInput& input);
ScriptResult getTrace(const ScriptContext& context, const ScriptInput& input);
ScriptResult getAppState(const ScriptContext& context, const ScriptInput& input);

// The profile a name (any letter case) or id (either case) names.
std::optional<Profile> findProfile(const ScriptContext& context, const std::string& text);

// Pretty-printed with the keys of every object in ascending order.
std::string sortedJSON(const nlohmann::json& value);

}  // namespace ScriptCommands
}  // namespace halcyte
