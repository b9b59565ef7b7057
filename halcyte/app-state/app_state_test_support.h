#pragma once

// The application state wired small for tests: the real profile store and VM
// pool (loopback machines running the simulated guest) over a temporary
// storage root, the fake installer, a manual-clock main executor, and a
// record of every change notification.

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "Platform/keychain/keychain_worker.h"
#include "Platform/vm/loopback_machine.h"
#include "halcyte/app-state/app_state.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_installation_engine.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_vm_network.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/memory_keychain.h"
#include "testing/pool_test_support.h"
#include "testing/test_support.h"

namespace halcyte::testing {

struct AppStateFixture : ::testing::Test {
  static constexpr std::uint64_t kGiB = 1ull << 30;

  TempDir dir;
  FakeMainExecutor executor;
  UserDefaults defaults{std::filesystem::path{}};
  FakeHostSettings host;
  MemoryKeychain keychain;
  // The state's keychain (the profile store's) in place of the in-memory one.
  Keychain* stateKeychain = nullptr;
  std::shared_ptr<FakeInstallationEngine> engine = std::make_shared<FakeInstallationEngine>();
  std::shared_ptr<HostGraphicsSessionFactory> graphics = HostGraphicsSessionFactory::unavailable();
  MACAddressPool macPool{dir / "macs"};
  std::uint64_t hostMemory = 16 * kGiB;
  // Arguments of the simulated guest, for tests that boot the pool's VMs.
  std::vector<std::string> guestArguments = {"--alias", "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK"};

  std::shared_ptr<AppState> state;
  std::vector<VirtualMachineConfiguration> machineConfigurations;  // of every machine the pool made
  std::vector<AppState::Property> changes;
  int poolReadyCalls = 0;

  // Changes the environment before make() builds the state.
  std::function<void(AppState::Environment&)> customize;

  std::filesystem::path storage() const { return dir / "storage"; }

  AppState::Environment environment() {
    AppState::Environment env{executor, defaults, host, stateKeychain ? *stateKeychain : keychain};
    env.installer = engine;
    env.graphics = graphics;
    env.storageDir = storage();
    env.physicalMemory = [this] { return hostMemory; };
    env.poolEnvironment = [this] {
      VMPoolEnvironment pool{executor, defaults, host, macPool, std::make_shared<FakeVMNetworkProvider>()};
      pool.makeMachine = [this](VirtualMachineConfiguration configuration)
          -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
        machineConfigurations.push_back(configuration);
        LoopbackMachineOptions options;
        options.guestProgram = guestSimulatorPath();
        options.guestArguments = guestArguments;
        options.socketRoot = dir.path();
        auto machine = LoopbackMachine::create(std::move(configuration), executor, options);
        if (!machine) return fail(machine.error());
        return std::shared_ptr<VirtualMachine>(std::move(*machine));
      };
      pool.cloneDisk = emptyFileCloner();
      pool.freeBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(100ull << 30); };
      return pool;
    };
    return env;
  }

  void SetUp() override {
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    std::filesystem::create_directories(storage());
  }
  void TearDown() override {
    // The profile store's background resolution posts to the executor; let it land first.
    if (state && !state->profileManager().isReady()) waitForProfiles();
    if (state) shutDownPool();
    awaitKeychainWorker();
    state.reset();
    // The engine ends what is still running once told to stop, as the real one does.
    for (auto& op : engine->operations()) {
      if (!op->finished) op->endCancelled();
    }
    executor.runPending();
    drainTimers();
  }

  // Lets the clock run on (at most ten minutes of it) until no timer is left,
  // so that what still polls or waits out a limit (a VM's release, a request
  // that had no answer) ends and frees what it holds.
  void drainTimers() {
    for (int second = 0; second < 600 && executor.activeTimerCount() > 0; ++second)
      executor.advance(std::chrono::seconds(1));
  }

  // Builds the state; the profile store has not reported ready yet.
  void make() {
    auto env = environment();
    if (customize) customize(env);
    state = AppState::create(std::move(env));
    state->addObserver([this](AppState::Property property) { changes.push_back(property); });
    state->setOnPoolReady([this] { ++poolReadyCalls; });
    changes.clear();
  }
  void makeReady() {
    make();
    ASSERT_TRUE(waitForProfiles());
  }

  // Runs the main sequence until the profile store has reported ready.
  bool waitForProfiles() {
    return waitUntil([&] {
      executor.runPending();
      return state->profileManager().isReady();
    });
  }
  // Moves virtual time in small steps until `done` holds (or a real-time guard passes).
  bool pumpUntil(const std::function<bool()>& done) {
    return waitUntil([&] {
      executor.advance(std::chrono::milliseconds(10));
      return done();
    });
  }
  // Runs the main sequence until the keychain worker has answered every call
  // handed to it so far (the profile store's deletes among them), before the
  // keychain and the executor go.
  void awaitKeychainWorker() {
    bool answered = false;
    KeychainWorker::shared().run<void>(
        executor, [] { return Result<void, KeychainFailure>(); },
        [&answered](Result<void, KeychainFailure>) { answered = true; });
    EXPECT_TRUE(waitUntil([&] {
      executor.runPending();
      return answered;
    }, std::chrono::seconds(60)));
  }
  void shutDownPool() {
    if (auto pool = state->pool()) {
      bool done = false;
      spawn(pool->shutdown(), [&](std::exception_ptr) { done = true; });
      pumpUntil([&] { return done; });
    }
  }

  void writeBootableImage() { testing::writeBootableImage(dir.path()); }
  void writeImageVersion(const std::string& version) {
    (void)writeFileAtomically(storage() / "image-version", version);
  }

  std::size_t count(AppState::Property property) const {
    return std::size_t(std::count(changes.begin(), changes.end(), property));
  }
};

}  // namespace halcyte::testing
