#pragma once

// A scripting host kept in memory for the script command and bus tests: a
// list of profiles (some managed, some with a disk or open), sessions with an
// optional trace, the pool and automation calls recorded, secrets in a
// MemoryKeychain through the real VPNKeychain. Restarts take virtual time so
// a test can see that they run one after another.

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "SandboxEngine/bridges/vpn_keychain.h"
#include "halcyte/scripting/script_commands.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_main_executor.h"
#include "testing/memory_keychain.h"

namespace halcyte::testing {

class FakeScriptingHost final : public ScriptingHost {
 public:
  explicit FakeScriptingHost(MainExecutor& executor) : executor_(executor) {}

  std::deque<Profile> profiles;  // references stay valid as profiles are added
  std::set<UUID> managed, withDisk, inUse;
  std::vector<std::string> deleteLeftovers;  // what the next delete fails to remove
  std::vector<ScriptSession> openSessions;
  std::map<UUID, std::string> traces;  // sessions with a trace bridge
  MemoryKeychain keychain;
  AppState::Phase currentPhase = AppState::Phase::ready();
  bool isPoolReady = true;
  std::int64_t count = 0;
  std::vector<std::string> log;  // "restartPool", "toggleWarp <id>", "restart <id> begin/end", …
  std::chrono::milliseconds restartTime{100};
  std::set<std::string> failingRestarts;  // profile names whose restart throws once it has waited
  int saves = 0;

  Profile& add(std::string name, std::optional<ProfileColor> color = std::nullopt, std::string comments = "") {
    profiles.emplace_back(std::move(name), std::move(comments), color, ProfileSettings());
    return profiles.back();
  }

  std::vector<Profile> allProfiles() const override { return {profiles.begin(), profiles.end()}; }
  std::optional<Profile> profile(const UUID& id) const override {
    for (auto& p : profiles) {
      if (p.id() == id) return p;
    }
    return std::nullopt;
  }
  bool isManaged(const UUID& id) const override { return managed.count(id) > 0; }
  Profile createProfile(std::string name, std::string comments, std::optional<ProfileColor> color,
                        ProfileSettings settings) override {
    profiles.emplace_back(std::move(name), std::move(comments), color, std::move(settings));
    return profiles.back();
  }
  void updateProfile(const Profile& profile) override {
    ++saves;
    for (auto& p : profiles) {
      if (p.id() == profile.id() && !isManaged(p.id())) p = profile;
    }
  }
  // The profile goes at once; the answer comes on the main sequence, as the keyring's does.
  void deleteProfile(const UUID& id, std::function<void(std::vector<std::string>)> done) override {
    log.push_back("delete " + id.string());
    if (!isManaged(id)) {
      profiles.erase(std::remove_if(profiles.begin(), profiles.end(), [&](auto& p) { return p.id() == id; }),
                     profiles.end());
    }
    executor_.post([done = std::move(done), left = std::exchange(deleteLeftovers, {})] { done(left); });
  }
  bool profileDiskExists(const UUID& id) const override { return withDisk.count(id) > 0; }
  bool hasProfileResourcesInUse(const UUID& id) override { return inUse.count(id) > 0; }
  // Answers at once with the profile, or with `secretsFailure`; while
  // `holdSecretReads` is set the answers wait in `heldSecretReads`.
  void profileWithSecrets(const UUID& id,
                          std::function<void(Result<std::optional<Profile>, KeychainFailure>)> done) override {
    auto answer = [this, id, done = std::move(done)] {
      if (secretsFailure) return done(fail(*secretsFailure));
      done(profile(id));
    };
    if (holdSecretReads) return heldSecretReads.push_back(std::move(answer));
    answer();
  }
  std::optional<KeychainFailure> secretsFailure;
  bool holdSecretReads = false;
  std::vector<std::function<void()>> heldSecretReads;

  void storeSecret(const UUID& profileID, std::string_view key, const std::string& secret,
                   std::function<void(Result<void, KeychainFailure>)> done) override {
    auto stored = VPNKeychain(keychain).store(profileID, key, secret);
    executor_.post([done = std::move(done), stored] { done(stored); });
  }
  std::optional<std::string> secret(const UUID& profileID, std::string_view key) {
    return VPNKeychain(keychain).retrieve(profileID, key);
  }

  AppState::Phase phase() const override { return currentPhase; }
  bool poolReady() const override { return isPoolReady; }
  std::int64_t sessionCount() const override { return count; }
  void restartPool() override { log.push_back("restartPool"); }
  void openProfileSettings(const UUID& profileID, const std::optional<std::string>& category) override {
    log.push_back("open " + profileID.string() + " " + category.value_or("<none>"));
  }

  std::vector<ScriptSession> sessions() const override { return openSessions; }
  void toggleWarp(const UUID& id) override { log.push_back("toggleWarp " + id.string()); }
  void toggleTraceRecording(const UUID& id) override { log.push_back("toggleTrace " + id.string()); }
  std::optional<std::string> traceJSON(const UUID& id) override {
    auto found = traces.find(id);
    return found == traces.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  Task<void> restartSession(const UUID& id, Profile profile) override {
    log.push_back("restart " + profile.name + " begin");
    auto waiting = sleepFor(executor_, restartTime);
    co_await waiting;
    if (failingRestarts.count(profile.name)) throw std::runtime_error("Cannot open browser");
    log.push_back("restart " + profile.name + " end");
    (void)id;
  }

  void startAutomationServerIfNeeded() override { log.push_back("startAutomation"); }
  void stopAutomationServer() override { log.push_back("stopAutomation"); }

 private:
  MainExecutor& executor_;
};

// The commands' context over a fake host, in-memory defaults and scripted alerts.
struct ScriptingFixture {
  FakeMainExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};
  FakeHostSettings hostSettings;
  FakeAlertPresenter alerts;
  std::shared_ptr<FakeScriptingHost> host = std::make_shared<FakeScriptingHost>(executor);

  ScriptContext context(bool withHost = true) {
    return ScriptContext{executor, defaults, hostSettings, alerts, withHost ? host : nullptr};
  }

  // Runs the command and waits for its answer.
  ScriptResult run(ScriptCommand command, ScriptInput input, bool withHost = true) {
    std::optional<ScriptResult> answer;
    ScriptCommands::perform(command, context(withHost), input, [&](ScriptResult result) { answer = result; });
    executor.runPending();
    EXPECT_TRUE(answer) << ScriptCommands::methodName(command) << " did not answer";
    return answer.value_or(ScriptResult::failure("<no answer>"));
  }
};

inline ScriptInput input(std::optional<std::string> direct, nlohmann::json arguments = nlohmann::json::object()) {
  return ScriptInput{std::move(direct), std::move(arguments)};
}

}  // namespace halcyte::testing
