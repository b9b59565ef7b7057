#pragma once

// The profile windows' controller wired small for tests: the real
// application state and profile store on a temporary directory, the memory
// keychain, a host that records what the controller asks of the delegate,
// scripted alerts that can change the world while they are up, and a
// settings editor factory that keeps the inputs it was given.

#include <gtest/gtest.h>

#include <QApplication>
#include <deque>
#include <map>
#include <set>
#include <stdexcept>

#include "SandboxEngine/managed/managed_profile_source.h"
#include "halcyte/app-state/app_state_test_support.h"
#include "halcyte/profile-windows/profile_editor_host.h"
#include "halcyte/profile-windows/qt_profile_editor_controller.h"
#include "testing/fake_alert_presenter.h"

namespace halcyte::testing {

class RecordingHost final : public ProfileEditorHost {
 public:
  bool hasProfileResourcesInUse(const UUID& id) override { return inUse.count(id) > 0; }
  void openWindow(const UUID& id) override { opened.push_back(id); }
  std::vector<OpenSession> sessions() override { return open; }
  Task<void> restartSession(OpenSession session, Profile profile) override {
    restarted.push_back({session.handle, profile.id()});
    if (failingRestarts.count(session.handle)) throw std::runtime_error("Cannot open browser");
    co_return;
  }
  void showWarpEULA(std::function<void()> onAccepted) override { warp.push_back(std::move(onAccepted)); }
  void showPhishingConsent(std::function<void()> onAccepted) override { phishing.push_back(std::move(onAccepted)); }

  // A session of `profileID`; its handle tells restarts apart.
  OpenSession addSession(const UUID& profileID) {
    open.push_back({std::make_shared<int>(int(open.size())), profileID});
    return open.back();
  }

  std::set<UUID> inUse;
  std::vector<OpenSession> open;
  std::vector<UUID> opened;
  std::vector<std::pair<std::shared_ptr<void>, UUID>> restarted;
  std::set<std::shared_ptr<void>> failingRestarts;  // these throw after being recorded
  std::vector<std::function<void()>> warp, phishing;
};

// Scripted answers, with something that happens while an alert is up.
class HookedAlerts final : public AlertPresenter {
 public:
  AlertResponse runModal(const Alert& alert) override {
    if (whileUp) {
      auto hook = std::move(whileUp);
      whileUp = nullptr;
      hook();
    }
    return fake.runModal(alert);
  }
  void beginSheet(const Alert& alert, QWidget* window, Completion done) override {
    fake.beginSheet(alert, window, std::move(done));
  }
  bool modalWindowUp() const override { return fake.modalWindowUp(); }

  void answer(std::size_t button) { fake.answer(button); }
  const std::vector<FakeAlertPresenter::Shown>& shown() const { return fake.shown(); }

  FakeAlertPresenter fake;
  std::function<void()> whileUp;  // runs once, before the next alert is answered
};

struct ProfileEditorFixture : AppStateFixture {
  RecordingHost* host = nullptr;
  std::shared_ptr<RecordingHost> hostOwner = std::make_shared<RecordingHost>();
  HookedAlerts alerts;
  InMemoryManagedProfileSource managed;
  std::vector<ProfileSettingsInputs> settingsViews;  // every editor built, in order
  std::unique_ptr<QtProfileEditorController> controller;
  // The controller's keychain in place of the state's in-memory one.
  Keychain* controllerKeychain = nullptr;

  void SetUp() override {
    AppStateFixture::SetUp();
    host = hostOwner.get();
    customize = [this](AppState::Environment& env) { env.managedSource = &managed; };
  }
  void TearDown() override {
    if (controller) waitForSettings();  // the keychain worker's answer comes before the fixture goes
    controller.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    AppStateFixture::TearDown();
  }

  // The ready state with an empty store: the store's own first profile is removed.
  void makeEmptyStore() {
    makeReady();
    auto own = state->profileManager().profiles();
    for (auto& profile : own) state->profileManager().deleteProfile(profile.id());
  }
  void makeController() {
    makeEmptyStore();
    controller = std::make_unique<QtProfileEditorController>(QtProfileEditorController::Environment{
        state, hostOwner, alerts, controllerKeychain ? *controllerKeychain : keychain, [this](ProfileSettingsInputs inputs) {
          settingsViews.push_back(inputs);
          return std::make_unique<QWidget>();
        }, &executor});
  }

  // Asks for a profile's settings and runs the main sequence until the panel
  // has its secrets from the keychain worker.
  void presentSettings(const Profile& profile, const std::optional<std::string>& category) {
    controller->presentSettings(profile, category);
    waitForSettings();
  }
  void waitForSettings() {
    ASSERT_TRUE(waitUntil([&] {
      executor.runPending();
      return !controller->settingsPending();
    }));
  }

  Profile addProfile(const std::string& name, std::optional<ProfileColor> color = std::nullopt,
                     bool persistent = false) {
    ProfileSettings settings;
    settings.persistent = persistent;
    return state->profileManager().createProfile(name, "", color, settings);
  }
  // A managed profile, merged into the store when the state becomes ready.
  UUID putManaged(const std::string& name) {
    ManagedProfile profile;
    profile.id = UUID::random();
    profile.orgSlug = "acme";
    profile.version = 1;
    profile.name = name;
    managed.put(profile);
    return profile.id;
  }
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (auto& profile : state->profileManager().allProfiles()) out.push_back(profile.name);
    std::sort(out.begin(), out.end());
    return out;
  }
  // Lets the windows' deferred deletions run.
  static void settle() {
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  }
};

}  // namespace halcyte::testing
