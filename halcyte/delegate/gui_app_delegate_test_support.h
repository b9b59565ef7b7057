#pragma once

// The application delegate wired small: the real application state, profile
// store and VM pool (loopback machines running the simulated guest) of
// AppStateFixture, recording sessions, a scripted alert presenter, a
// recording network repair, and every start-up hook writing into one log.

#include <QApplication>
#include <QPointer>
#include <QWidget>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "SandboxEngine/network/host_network_watcher.h"
#include "halcyte/app-state/app_state_test_support.h"
#include "halcyte/delegate/gui_app_delegate.h"
#include "testing/fake_alert_presenter.h"
#include "testing/fake_browser_session.h"
#include "testing/fake_launch_picker.h"
#include "testing/fake_media_devices.h"
#include "testing/fake_other_browsers.h"
#include "testing/recording_repair_runner.h"

namespace halcyte::testing {

// Host network reports given by the test.
class ManualPathSource final : public NetworkPathSource {
 public:
  explicit ManualPathSource(std::vector<std::string>& log) : log_(log) {}
  bool start(Handler handler) override {
    log_.push_back("network watcher");
    handler_ = std::move(handler);
    return true;
  }
  void stop() override { handler_ = nullptr; }
  Handler handler_;

 private:
  std::vector<std::string>& log_;
};

// Renewal notices and material given by the test; records the threads the
// material is asked on.
class ManualMTLSRenewal final : public ManagedMTLSRenewal {
 public:
  explicit ManualMTLSRenewal(std::vector<std::string>& log) : log_(log) {}
  void setOnProfileMTLSRenewed(std::function<void(const UUID&)> hook) override {
    log_.push_back("mtls hook");
    this->hook = std::move(hook);
  }
  Result<std::optional<ManagedMTLSMaterial>, KeychainFailure> mtlsMaterial(const UUID& id) override {
    std::lock_guard lock(mutex);
    askedOn.push_back(std::this_thread::get_id());
    auto it = material.find(id);
    if (it == material.end()) return std::optional<ManagedMTLSMaterial>();
    return std::optional<ManagedMTLSMaterial>(it->second);
  }
  void purgeIdentity(const UUID& id) override { purged.push_back(id); }

  std::function<void(const UUID&)> hook;
  std::map<UUID, ManagedMTLSMaterial> material;  // set before the worker may ask
  std::vector<UUID> purged;
  // The threads the material was asked on.
  std::mutex mutex;
  std::vector<std::thread::id> askedOn;

 private:
  std::vector<std::string>& log_;
};

class RecordingProfileEditor final : public ProfileEditorController {
 public:
  void presentSettings(const Profile& profile, const std::optional<std::string>& category) override {
    shown.emplace_back(profile.id(), category);
  }
  std::vector<std::pair<UUID, std::optional<std::string>>> shown;
};

// The on-boot script of the simulated guest: the network marker, then the
// configuration agent that takes the session configuration.
inline std::vector<std::string> guestReporting(const std::string& networkMarker) {
  return {"--alias", "/usr/local/bin/on-boot.sh=echo " + networkMarker + ";sim-agent 5000"};
}

struct DelegateFixture : AppStateFixture {
  DelegateFixture() {
    guestArguments = guestReporting("HALCYTE_NET_OK");
    // Every machine the pool makes is followed, so that the test ends only
    // once each one has stopped (a claim or retirement may still be under way).
    customize = [this](AppState::Environment& env) {
      env.poolEnvironment = [this, inner = env.poolEnvironment] {
        auto pool = inner();
        pool.makeMachine = [this, make = pool.makeMachine](VirtualMachineConfiguration configuration) {
          auto machine = make(std::move(configuration));
          if (machine) machines.push_back(*machine);
          return machine;
        };
        return pool;
      };
    };
  }

  FakeAlertPresenter alerts;
  // The quit's trace uploads: the process's own would carry other tests' attempts.
  CloudTraceAttempts traceUploads;
  FakeBrowserSession::Factory sessionFactory{executor};
  std::shared_ptr<FakeLaunchPicker> picker = std::make_shared<FakeLaunchPicker>();
  std::shared_ptr<FakeMediaDevices> media = std::make_shared<FakeMediaDevices>();
  std::shared_ptr<FakeOtherBrowsers> otherBrowsers = std::make_shared<FakeOtherBrowsers>();
  std::shared_ptr<RecordingRepairRunner> repairRunner = std::make_shared<RecordingRepairRunner>();
  std::shared_ptr<NetworkHealer> healer = std::make_shared<NetworkHealer>(executor, repairRunner);
  // The start-up hooks, in the order they ran.
  std::vector<std::string> startLog;
  ManualPathSource* pathSource = nullptr;
  std::unique_ptr<HostNetworkWatcher> watcher;
  std::shared_ptr<ManualMTLSRenewal> renewal = std::make_shared<ManualMTLSRenewal>(startLog);
  RecordingProfileEditor* editor = nullptr;
  std::map<std::string, std::string> environmentVariables;
  std::map<std::string, bool> previewStages = {{"welcome", true}};
  std::vector<std::weak_ptr<VirtualMachine>> machines;
  int startingWindows = 0;
  std::vector<QPointer<QWidget>> startingWindowsMade;
  int terminations = 0;
  int exitsAtOnce = 0;  // the process would have ended without clean-up
  std::shared_ptr<GUIAppDelegate> delegate;
  // Changes the delegate's environment before it is built.
  std::function<void(GUIAppDelegate::Environment&)> customizeDelegate;
  // The delegate's keychain in place of the state's in-memory one.
  Keychain* delegateKeychain = nullptr;

  GUIAppDelegate::Environment delegateEnvironment() {
    auto source = std::make_unique<ManualPathSource>(startLog);
    pathSource = source.get();
    watcher = std::make_unique<HostNetworkWatcher>(executor, std::move(source));
    GUIAppDelegate::Environment env{executor, defaults, host, delegateKeychain ? *delegateKeychain : keychain, alerts};
    env.makeSession = sessionFactory.factory();
    env.traceUploads = &traceUploads;
    env.networkWatcher = watcher.get();
    env.healer = healer;
    env.launchPicker = picker;
    env.mediaDevices = media;
    env.otherBrowsers = otherBrowsers;
    env.mtlsRenewal = renewal;
    env.makeProfileEditor = [this](GUIAppDelegate&) {
      startLog.push_back("profile editor");
      auto made = std::make_unique<RecordingProfileEditor>();
      editor = made.get();
      return made;
    };
    env.makeSetupWindow = [this](std::shared_ptr<AppState>) {
      startLog.push_back("setup window");
      return std::make_unique<QWidget>();
    };
    env.makeStartingWindow = [this] {
      ++startingWindows;
      auto window = std::make_unique<QWidget>();
      startingWindowsMade.emplace_back(window.get());
      return window;
    };
    env.applySetupPreview = [this](const std::string& stage) {
      startLog.push_back("preview " + stage);
      return previewStages.count(stage) > 0;
    };
    env.buildMainMenu = [this] { startLog.push_back("menu"); };
    env.terminate = [this] {
      ++terminations;
      sessionFactory.log->push_back("terminate");
    };
    env.exitAtOnce = [this] {
      ++exitsAtOnce;
      sessionFactory.log->push_back("exit at once");
    };
    env.environmentVariable = [this](const char* name) -> std::optional<std::string> {
      auto it = environmentVariables.find(name);
      if (it == environmentVariables.end()) return std::nullopt;
      return it->second;
    };
    return env;
  }

  void makeDelegate() {
    auto env = delegateEnvironment();
    if (customizeDelegate) customizeDelegate(env);
    delegate = GUIAppDelegate::create(state, std::move(env));
  }

  // A state with a bootable image and loaded profiles, the delegate started
  // on it and the pool ready; nothing is opened (the first window's picker
  // was shown and closed).
  void startReady() {
    writeBootableImage();
    makeReady();
    makeDelegate();
    delegate->applicationDidFinishLaunching();
    picker->close();
    picker->shows.clear();
    executor.runPending();
  }

  Profile addProfile(const std::string& name, bool persistent = false, bool encrypt = false) {
    ProfileSettings settings;
    settings.persistent = persistent;
    settings.encryptOnDisk = encrypt;
    return state->profileManager().createProfile(name, "", std::nullopt, settings);
  }

  // Runs the main sequence until `count` sessions exist.
  bool waitForSessions(std::size_t count) {
    return pumpUntil([&] { return delegate->sessions().size() >= count; });
  }
  std::size_t claimsStarted() const { return machineConfigurations.size(); }

  void TearDown() override {
    if (delegate) {
      bool done = false;
      spawn(delegate->closeAllSessions(), [&](std::exception_ptr) { done = true; });
      pumpUntil([&] { return done; });
      delegate.reset();
    }
    // Sessions a test marked closing or dropped without their clean-up still hold their VMs.
    for (auto& session : sessionFactory.made) {
      if (session->warmVM() && !session->warmVM()->resourcesReleased() && session->request.pool)
        spawn(session->request.pool->retire(*session->warmVM()));
    }
    shutDownPool();
    EXPECT_TRUE(pumpUntil([&] {
      return std::all_of(machines.begin(), machines.end(), [](const std::weak_ptr<VirtualMachine>& weak) {
        auto machine = weak.lock();
        return !machine || machine->state() == VirtualMachineState::stopped;
      });
    })) << "a VM was still running at the end of the test";
    AppStateFixture::TearDown();
    watcher.reset();
  }
};

}  // namespace halcyte::testing
