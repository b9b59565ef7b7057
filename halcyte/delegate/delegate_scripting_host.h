#pragma once

// The scripting host over the running application: the delegate's state,
// profile store, sessions and automation server, and the per-profile keyring.
// Holds the delegate weakly: `live()` is false once it is gone, and the
// scripting service then gives the commands no host, so they act as the
// application not being ready. A call after that does nothing.

#include <memory>

#include "Platform/core/main_executor.h"
#include "Platform/keychain/keychain.h"
#include "halcyte/scripting/scripting_host.h"

namespace halcyte {

class GUIAppDelegate;

class DelegateScriptingHost final : public ScriptingHost {
 public:
  // The keyring's calls run on the keychain worker and answer on `executor`.
  DelegateScriptingHost(std::weak_ptr<GUIAppDelegate> delegate, Keychain& keychain, MainExecutor& executor);
  bool live() const { return !delegate_.expired(); }

  std::vector<Profile> allProfiles() const override;
  std::optional<Profile> profile(const UUID& id) const override;
  bool isManaged(const UUID& id) const override;
  Profile createProfile(std::string name, std::string comments, std::optional<ProfileColor> color,
                        ProfileSettings settings) override;
  void updateProfile(const Profile& profile) override;
  void deleteProfile(const UUID& id, std::function<void(std::vector<std::string>)> done) override;
  bool profileDiskExists(const UUID& id) const override;
  bool hasProfileResourcesInUse(const UUID& id) override;
  void profileWithSecrets(const UUID& id,
                          std::function<void(Result<std::optional<Profile>, KeychainFailure>)> done) override;
  void storeSecret(const UUID& profileID, std::string_view key, const std::string& secret,
                   std::function<void(Result<void, KeychainFailure>)> done) override;

  AppState::Phase phase() const override;
  bool poolReady() const override;
  std::int64_t sessionCount() const override;
  void restartPool() override;
  void openProfileSettings(const UUID& profileID, const std::optional<std::string>& category) override;

  std::vector<ScriptSession> sessions() const override;
  void toggleWarp(const UUID& sessionID) override;
  void toggleTraceRecording(const UUID& sessionID) override;
  std::optional<std::string> traceJSON(const UUID& sessionID) override;
  Task<void> restartSession(const UUID& sessionID, Profile profile) override;

  void startAutomationServerIfNeeded() override;
  void stopAutomationServer() override;

 private:
  std::weak_ptr<GUIAppDelegate> delegate_;
  Keychain& keychain_;
  MainExecutor& executor_;
};

}  // namespace halcyte
