#pragma once

// What the script commands reach of the running application: the profile
// store, the application state, the open sessions, the automation server and
// the per-profile keyring. The application delegate provides the real one
// (delegate_scripting_host.h); while there is none the commands act as the
// application not being ready. Main sequence only.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/core/result.h"
#include "Platform/core/task.h"
#include "Platform/core/uuid.h"
#include "Platform/keychain/keychain.h"
#include "SandboxEngine/profiles/profile.h"
#include "halcyte/app-state/app_state.h"

namespace halcyte {

// One open session as scripts see it.
struct ScriptSession {
  UUID id;
  std::optional<Profile> profile;
};

class ScriptingHost {
 public:
  virtual ~ScriptingHost() = default;

  // ---- The profile store ----
  // Own profiles then managed ones, most recently used first.
  virtual std::vector<Profile> allProfiles() const = 0;
  virtual std::optional<Profile> profile(const UUID& id) const = 0;
  virtual bool isManaged(const UUID& id) const = 0;
  virtual Profile createProfile(std::string name, std::string comments, std::optional<ProfileColor> color,
                                ProfileSettings settings) = 0;
  virtual void updateProfile(const Profile& profile) = 0;
  // Removes the profile from the list at once; `done` runs once, on the main
  // sequence, with what could not be removed, one user-facing line each
  // (empty when all went), once the keyring has answered.
  virtual void deleteProfile(const UUID& id, std::function<void(std::vector<std::string> leftovers)> done) = 0;
  // True while the profile's persistent disk image exists.
  virtual bool profileDiskExists(const UUID& id) const = 0;
  // True while a window of the profile still holds a VM (or the application is launching).
  virtual bool hasProfileResourcesInUse(const UUID& id) = 0;
  // The profile with its secret settings as the keyring holds them: at once
  // when the store has read them, else once the keyring has answered a read;
  // `done` runs once, on the main sequence, with none for an unknown id, or
  // the keyring's failure (timedOut when it did not answer in time).
  virtual void profileWithSecrets(const UUID& id,
                                  std::function<void(Result<std::optional<Profile>, KeychainFailure>)> done) = 0;
  // Replaces the profile's secret under `key`; the empty secret removes it.
  // `done` runs once, on the main sequence, with the keyring's answer (a
  // timedOut failure when it did not answer in time).
  virtual void storeSecret(const UUID& profileID, std::string_view key, const std::string& secret,
                           std::function<void(Result<void, KeychainFailure>)> done) = 0;

  // ---- The application state ----
  virtual AppState::Phase phase() const = 0;
  virtual bool poolReady() const = 0;
  virtual std::int64_t sessionCount() const = 0;
  virtual void restartPool() = 0;
  // Hands the profile and category to the state's profile-settings callback, when one is set.
  virtual void openProfileSettings(const UUID& profileID, const std::optional<std::string>& category) = 0;

  // ---- Sessions, in opening order ----
  virtual std::vector<ScriptSession> sessions() const = 0;
  virtual void toggleWarp(const UUID& sessionID) = 0;
  virtual void toggleTraceRecording(const UUID& sessionID) = 0;
  // The session's recorded trace as JSON text; none without a trace bridge.
  virtual std::optional<std::string> traceJSON(const UUID& sessionID) = 0;
  // Replaces the session (when it is still open) by a new window of `profile`.
  virtual Task<void> restartSession(const UUID& sessionID, Profile profile) = 0;

  // ---- The automation server ----
  // Stops a running server and starts one on the stored port and address.
  virtual void startAutomationServerIfNeeded() = 0;
  virtual void stopAutomationServer() = 0;
};

}  // namespace halcyte
