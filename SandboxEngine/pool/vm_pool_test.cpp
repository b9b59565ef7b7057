#include "SandboxEngine/pool/vm_pool.h"

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <nlohmann/json.hpp>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/encoding.h"
#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "Platform/vm/loopback_machine.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_vm_network.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/pool_test_support.h"
#include "testing/stand_in_tools.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// A guest whose on-boot script reports a working network and runs the
// configuration agent, as the real image's does.
const std::vector<std::string> kHealthyGuest = {"--alias",
                                                "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_OK;sim-agent 5000"};

// The pool on loopback machines running the simulated guest, with a fake
// network and a stand-in disk cloner (an empty file).
struct PoolFixture {
  AsioMainExecutor executor;
  testing::TempDir dir;
  UserDefaults defaults{std::filesystem::path{}};
  testing::FakeHostSettings host;
  MACAddressPool macPool{dir / "macs"};
  std::shared_ptr<testing::FakeVMNetworkProvider> network = std::make_shared<testing::FakeVMNetworkProvider>();
  std::vector<std::string> guestArguments = kHealthyGuest;
  std::vector<std::shared_ptr<VirtualMachine>> machines;
  std::shared_ptr<VMPool> pool;

  // `adjust` changes the environment before the pool is made.
  explicit PoolFixture(VMPoolSettings settings = {}, std::function<void(VMPoolEnvironment&)> adjust = {}) {
    // Session clones go to this test's own temporary directory (tests run side by side).
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    auto storage = testing::writeBootableImage(dir.path());
    settings.storageDir = storage;
    settings.experimentalGPU = false;
    VMPoolEnvironment env{executor, defaults, host, macPool, network};
    env.makeMachine = [this](VirtualMachineConfiguration configuration)
        -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      LoopbackMachineOptions options;
      options.guestProgram = testing::guestSimulatorPath();
      options.guestArguments = guestArguments;
      options.socketRoot = dir.path();
      auto machine = LoopbackMachine::create(std::move(configuration), executor, options);
      if (!machine) return fail(machine.error());
      std::shared_ptr<VirtualMachine> shared = std::move(*machine);
      machines.push_back(shared);
      return shared;
    };
    env.cloneDisk = testing::emptyFileCloner();
    env.freeBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(100ull << 30); };
    env.boot.bootLimit = 10s;
    env.push.limit = 3s;
    env.push.rejectWindow = 300ms;
    env.networkProbeTimeout = 5s;
    env.releaseLimit = 5s;
    if (adjust) adjust(env);
    pool = VMPool::create(VMConfig({2, "us", true, "en_US"}), settings, std::move(env));
  }

  template <class T>
  std::optional<T> run(Task<T> task, std::chrono::seconds limit = 20s) {
    std::optional<T> result;
    bool done = false;
    spawn(std::move(task), [&](std::optional<T> value, std::exception_ptr error) {
      EXPECT_FALSE(error);
      result = std::move(value);
      done = true;
    });
    EXPECT_TRUE(executor.runUntil([&] { return done; }, limit));
    return result;
  }
  std::exception_ptr runVoid(Task<void> task, std::chrono::seconds limit = 20s) {
    std::exception_ptr error;
    bool done = false;
    spawn(std::move(task), [&](std::exception_ptr e) {
      error = e;
      done = true;
    });
    EXPECT_TRUE(executor.runUntil([&] { return done; }, limit));
    return error;
  }
  std::optional<WarmVM> claim(VMConfig config, bool* coldBoot = nullptr) {
    ClaimRequest request{std::move(config)};
    request.onColdBoot = [coldBoot] {
      if (coldBoot) *coldBoot = true;
    };
    auto result = run(pool->claim(std::move(request)));
    return result ? *result : std::nullopt;
  }
  std::size_t sessionClones() const {
    std::size_t count = 0;
    std::error_code ec;
    for (auto& entry : std::filesystem::directory_iterator(temporaryDirectory() / "halcyte", ec)) {
      if (entry.path().filename().string().rfind("session-", 0) == 0) ++count;
    }
    return count;
  }
};

std::string sessionDocument(const std::string& console) {
  auto at = console.find("sim: config ");
  if (at == std::string::npos) return {};
  std::istringstream line(console.substr(at + 12));
  std::size_t length;
  std::string hex;
  line >> length >> hex;
  return hexDecode(hex).value_or("");
}

// A claim on an empty pool boots a VM, pushes the session configuration to
// the guest's agent, and release gives every resource back.
TEST(VMPool, ClaimBootsPushesAndReleaseGivesEverythingBack) {
  PoolFixture f;
  std::size_t clonesBefore = f.sessionClones();
  bool coldBoot = false;
  VMConfig config({2, "us", true, "en_US"});
  config.homePage = "https://start.example.test/";
  config.isolateFromLAN = true;
  config.allowedPorts = "443";
  LogCapture log;
  auto vm = f.claim(config, &coldBoot);
  ASSERT_TRUE(vm) << f.pool->lastClaimErrorDescription().value_or("");
  EXPECT_TRUE(coldBoot);
  EXPECT_TRUE(log.contains("[VMPool] claim: booting a VM for this session"));
  EXPECT_TRUE(log.contains("[VMPool] Boot detected in "));
  EXPECT_TRUE(log.contains("[VMPool] claim: dedicated VM ready"));
  ASSERT_TRUE(f.executor.runUntil([&] { return vm->networkDiagnosisBox->resolved(); }, 5s));
  EXPECT_TRUE(vm->networkReady());
  auto* filter = f.network->attachments.at(0).get();
  EXPECT_TRUE(filter->isolated);
  EXPECT_EQ(filter->portList, "443");
  EXPECT_EQ(f.sessionClones(), clonesBefore + 1);

  // The guest got the document of this session.
  ASSERT_TRUE(f.executor.runUntil([&] { return vm->serialWaiter->bufferedText().find("sim: config") != std::string::npos; }, 5s));
  auto document = nlohmann::json::parse(sessionDocument(vm->serialWaiter->bufferedText()), nullptr, false);
  ASSERT_TRUE(document.is_object());
  EXPECT_EQ(document["chromeURL"], "https://start.example.test/");

  auto released = f.run(f.pool->releaseResources(*vm));
  ASSERT_TRUE(released);
  EXPECT_TRUE(*released);
  EXPECT_TRUE(vm->resourcesReleased());
  EXPECT_TRUE(filter->stopped);
  EXPECT_EQ(f.sessionClones(), clonesBefore);
  EXPECT_EQ(vm->vm->state(), VirtualMachineState::stopped);
  // A second release of a copy starts nothing new and answers at once.
  WarmVM copy = *vm;
  EXPECT_EQ(f.run(f.pool->releaseResources(copy)), true);
  // The address is free again: the next claim in this pool reuses it.
  EXPECT_EQ(f.macPool.claim(), vm->macAddress);
}

TEST(VMPool, BootFailuresTakeNothingOrGiveItBack) {
  {
    PoolFixture f;
    std::filesystem::remove(f.dir / "storage" / "image-version");
    auto vm = f.claim(VMConfig({2, "us", true, "en_US"}));
    EXPECT_FALSE(vm);
    ASSERT_TRUE(f.pool->lastClaimErrorDescription());
    EXPECT_EQ(*f.pool->lastClaimErrorDescription(), SandboxError::baseImageNotFound().description());
    EXPECT_EQ(f.network->switchAttempts, 0);
    EXPECT_FALSE(std::filesystem::exists(f.dir / "macs" / "mac-pool.json"));
  }
  {
    PoolFixture f;
    for (std::size_t i = 0; i < MACAddressPool::kLimit; ++i) ASSERT_TRUE(f.macPool.claim());
    std::size_t clones = f.sessionClones();
    EXPECT_FALSE(f.claim(VMConfig({2, "us", true, "en_US"})));
    EXPECT_EQ(*f.pool->lastClaimErrorDescription(), SandboxError::macPoolExhausted().description());
    EXPECT_EQ(f.sessionClones(), clones);
  }
}

// The session clone is made on a worker: while qemu-img hangs (no reflink on
// the test's file system, so the platform's cloner falls back to an overlay),
// the main sequence keeps running, and the claim completes once the overlay
// exists.
TEST(VMPool, AHangingQemuImgLeavesTheMainSequenceRunning) {
  PoolFixture f({}, [](VMPoolEnvironment& env) { env.cloneDisk = platformDiskCloner(); });
  testing::StandInTools tools({{"STANDIN_HANG_SECONDS", "3"}, {"STANDIN_STARTED", (f.dir / "started").string()}});
  std::optional<std::optional<WarmVM>> claimed;
  spawn(f.pool->claim(ClaimRequest{VMConfig({2, "us", true, "en_US"})}),
        [&](std::optional<std::optional<WarmVM>> vm, std::exception_ptr) { claimed = std::move(vm); });

  auto last = std::chrono::steady_clock::now();
  auto longest = std::chrono::steady_clock::duration::zero();
  auto beat = f.executor.startRepeatingTimer(10ms, [&] {
    auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
  });
  ASSERT_TRUE(f.executor.runUntil([&] { return std::filesystem::exists(f.dir / "started"); }, 10s));
  ASSERT_TRUE(f.executor.runUntil([&] { return claimed.has_value(); }, 20s));
  f.executor.cancelTimer(beat);
  EXPECT_LT(longest, 500ms) << "the main sequence waited on qemu-img";
  ASSERT_TRUE(*claimed) << f.pool->lastClaimErrorDescription().value_or("");
  WarmVM vm = **claimed;
  EXPECT_EQ(vm.ephemeralDisk->format(), VirtualMachineConfiguration::DiskFormat::qcow2);
  EXPECT_EQ(f.run(f.pool->releaseResources(vm)), true);
  EXPECT_EQ(f.macPool.claim(), vm.macAddress);
}

// Three failed network attempts, 1 s and 2 s apart, end in networkFilterFailed
// with the address and the clone given back (virtual time).
TEST(VMPool, ThreeFailedNetworkAttemptsGiveNetworkFilterFailed) {
  testing::FakeMainExecutor executor;
  testing::TempDir dir;
  UserDefaults defaults{std::filesystem::path{}};
  testing::FakeHostSettings host;
  MACAddressPool macPool{dir / "macs"};
  auto network = std::make_shared<testing::FakeVMNetworkProvider>();
  network->failSwitch = network->failPrivate = true;
  auto storage = testing::writeBootableImage(dir.path());
  VMPoolEnvironment env{executor, defaults, host, macPool, network};
  env.cloneDisk = testing::emptyFileCloner();
  VMPoolSettings settings;
  settings.storageDir = storage;
  auto pool = VMPool::create(VMConfig({2, "us", true, "en_US"}), settings, std::move(env));

  LogCapture log;
  std::optional<std::optional<WarmVM>> result;
  spawn(pool->claim(ClaimRequest{VMConfig({2, "us", true, "en_US"})}),
        [&](std::optional<std::optional<WarmVM>> value, std::exception_ptr) { result = value; });
  // The clone and the address are made on a worker before the first attempt.
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return network->switchAttempts == 1;
  }));
  executor.advance(2900ms);
  EXPECT_FALSE(result);
  executor.advance(200ms);
  // The address goes back on a worker too.
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return result.has_value();
  }));
  EXPECT_FALSE(*result);
  EXPECT_TRUE(log.contains("[VMPool] NetworkFilter creation failed (attempt 1/3), retrying in 1s..."));
  EXPECT_TRUE(log.contains("[VMPool] NetworkFilter creation failed (attempt 2/3), retrying in 2s..."));
  EXPECT_TRUE(log.contains("[VMPool] Failed to create NetworkFilter after 3 attempts"));
  EXPECT_EQ(*pool->lastClaimErrorDescription(), SandboxError::networkFilterFailed().description());
  EXPECT_EQ(network->switchAttempts, 3);
  // The address went back: a fresh claim reuses it.
  auto reused = macPool.claim();
  auto leases = nlohmann::json::parse(readFile(dir / "macs" / "mac-pool.json").value());
  EXPECT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0], *reused);
}

// A pool on the virtual clock, for tests that drive VM records by hand.
struct VirtualTimePool {
  testing::FakeMainExecutor executor;
  testing::TempDir dir;
  UserDefaults defaults{std::filesystem::path{}};
  testing::FakeHostSettings host;
  MACAddressPool macPool{dir / "macs"};
  std::shared_ptr<testing::FakeVMNetworkProvider> network = std::make_shared<testing::FakeVMNetworkProvider>();
  std::shared_ptr<VMPool> pool;

  explicit VirtualTimePool(std::function<void(VMPoolEnvironment&, VMPoolSettings&)> configure = {}) {
    auto storage = testing::writeBootableImage(dir.path());
    VMPoolEnvironment env{executor, defaults, host, macPool, network};
    env.cloneDisk = testing::emptyFileCloner();
    env.freeBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(100ull << 30); };
    VMPoolSettings settings;
    settings.storageDir = storage;
    if (configure) configure(env, settings);
    pool = VMPool::create(VMConfig({2, "us", true, "en_US"}), settings, std::move(env));
  }
};

// A machine that stops only when the test lets it.
class StubbornMachine final : public VirtualMachine {
 public:
  VirtualMachineState state() const override { return state_; }
  void start(Completion done) override { done({}); }
  void pause(Completion done) override { done({}); }
  void resume(Completion done) override { done({}); }
  Result<void, VirtualMachineFailure> requestStop() override { return {}; }
  void stop(Completion done) override {
    ++stops;
    pendingStop_ = std::move(done);
  }
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t) override { return {}; }
  std::uint64_t memoryBalloonTarget() const override { return 0; }
  SocketDevice* socketDevice() override { return nullptr; }

  void letStop() {
    state_ = VirtualMachineState::stopped;
    if (auto done = std::move(pendingStop_)) done({});
  }
  int stops = 0;

 private:
  VirtualMachineState state_ = VirtualMachineState::running;
  Completion pendingStop_;
};

// A release that times out leaves the retirement running; it gives everything
// back once the VM stops, even when the pool itself has gone meanwhile.
TEST(VMPool, RetirementOutlivesATimedOutReleaseAndThePool) {
  VirtualTimePool f;
  auto machine = std::make_shared<StubbornMachine>();
  auto filter = std::make_shared<testing::FakeVMNetworkAttachment>();
  WarmVM vm;
  vm.vm = machine;
  vm.networkFilter = filter;
  vm.macAddress = f.macPool.claim();
  ASSERT_TRUE(vm.macAddress);

  LogCapture log;
  std::optional<bool> released;
  spawn(f.pool->releaseResources(vm), [&](std::optional<bool> result, std::exception_ptr) { released = result; });
  f.executor.advance(30s + 100ms);
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
  EXPECT_TRUE(log.contains("[VMPool] Cleanup timed out; owner will reap after VM stops"));
  EXPECT_EQ(machine->stops, 1);
  EXPECT_FALSE(filter->stopped);

  f.pool.reset();
  machine->letStop();
  f.executor.advance(100ms);
  EXPECT_TRUE(vm.resourcesReleased());
  EXPECT_TRUE(filter->stopped);
  EXPECT_EQ(f.macPool.claim(), vm.macAddress);  // free again
}

// Paravirtual GPU sessions that count their stops.
struct CountingGraphics final : HostGraphicsSessionFactory {
  struct Session final : HostGraphicsSession {
    explicit Session(int& stops) : stops(stops) {
      int pair[2];
      if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) == 0) {
        ours.reset(pair[0]);
        qemuEnd.reset(pair[1]);
      }
    }
    std::string backendName() const override { return "virgl"; }
    std::int64_t outputCapacity() const override { return 1; }
    void stop() override { ++stops; }
    void addDevice(VirtualMachineConfiguration& c) override { c.gpuDevices.push_back({qemuEnd.get(), 1, nullptr}); }
    int& stops;
    UniqueFd ours, qemuEnd;
  };
  Result<std::shared_ptr<HostGraphicsSession>, std::string> create(std::int64_t, std::int64_t,
                                                                  std::int64_t) override {
    ++created;
    return std::shared_ptr<HostGraphicsSession>(std::make_shared<Session>(stops));
  }
  bool available() const override { return true; }
  int created = 0, stops = 0;
};

// A boot that fails after its GPU sessions were made stops them again, along
// with giving back the clone and the address.
TEST(VMPool, ABootThatFailsLateStopsItsGraphicsSessions) {
  auto graphics = std::make_shared<CountingGraphics>();
  std::size_t gpuDevices = 0;  // what the machine was given
  VirtualTimePool f([&](VMPoolEnvironment& env, VMPoolSettings& settings) {
    settings.experimentalGPU = true;
    env.graphics = graphics;
    env.makeMachine = [&](VirtualMachineConfiguration c) -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      gpuDevices = c.gpuDevices.size();
      return fail(VirtualMachineFailure{VirtualMachineError::unsupported, "no machine here"});
    };
  });
  (void)writeFileAtomically(f.dir / "storage" / "graphics-capabilities.json",
                            "{\"configVersion\":1,\"graphicsBackends\":[\"software\",\"virgl\"],"
                            "\"pointerProtocolVersion\":1,\"pointerPort\":5821}");
  ASSERT_TRUE(f.pool->imageManager().supportsExperimentalVirgl());
  VMConfig config({2, "us", true, "en_US"});
  config.experimentalGPUCount = 2;
  std::exception_ptr error;
  bool done = false;
  spawn(f.pool->bootVM(std::nullopt, config), [&](std::optional<WarmVM>, std::exception_ptr e) {
    error = e;
    done = true;
  });
  // The clone and the address are made, and given back, on a worker.
  ASSERT_TRUE(testing::waitUntil([&] {
    f.executor.runPending();
    return done;
  }));
  EXPECT_TRUE(error);
  EXPECT_EQ(graphics->created, 2);
  EXPECT_EQ(gpuDevices, 2u);  // each session's device went into the VM's configuration
  EXPECT_EQ(graphics->stops, 2);
  EXPECT_EQ(f.network->attachments.size(), 1u);
  EXPECT_TRUE(f.network->attachments[0]->stopped);
}

// A warm VM that suits the session is used without a boot; one that does not
// (another network) leaves the warm VM alone with automatic replenishment.
TEST(VMPool, WarmVMIsUsedWhenItSuitsTheSession) {
  VMPoolSettings settings;
  settings.automaticallyReplenishes = false;
  PoolFixture f(settings);
  ASSERT_FALSE(f.runVoid(f.pool->warmUp()));
  ASSERT_TRUE(f.pool->hasWarmVM());
  ASSERT_FALSE(f.runVoid(f.pool->warmUp()));  // already warm: boots nothing
  EXPECT_EQ(f.machines.size(), 1u);
  bool coldBoot = false;
  LogCapture log;
  auto vm = f.claim(VMConfig({2, "us", true, "en_US"}), &coldBoot);
  ASSERT_TRUE(vm);
  EXPECT_FALSE(coldBoot);
  EXPECT_TRUE(log.contains("[VMPool] claim: got warm VM (state=1)"));
  EXPECT_FALSE(f.pool->hasWarmVM());
  EXPECT_EQ(f.machines.size(), 1u);
  EXPECT_EQ(f.run(f.pool->releaseResources(*vm)), true);
}

// A guest whose agent never connects makes the claim fail within the push's
// limit, with the VM released.
TEST(VMPool, AnAgentThatNeverConnectsFailsTheClaim) {
  PoolFixture f;
  f.guestArguments = {"--alias", "/usr/local/bin/on-boot.sh=echo HALCYTE_NET_NO_IP"};
  LogCapture log;
  auto vm = f.claim(VMConfig({2, "us", true, "en_US"}));
  EXPECT_FALSE(vm);
  ASSERT_TRUE(f.pool->lastClaimErrorDescription());
  EXPECT_NE(f.pool->lastClaimErrorDescription()->find("did not take the session configuration in time"),
            std::string::npos);
  EXPECT_TRUE(log.contains("[VMPool] Network diagnosis: noIP"));
  ASSERT_EQ(f.network->attachments.size(), 1u);
  EXPECT_TRUE(f.network->attachments[0]->stopped);
  ASSERT_EQ(f.machines.size(), 1u);
  EXPECT_EQ(f.machines[0]->state(), VirtualMachineState::stopped);
}

// Many claims and releases leave no process, clone, address or filter behind.
TEST(VMPool, RepeatedClaimsLeakNothing) {
  PoolFixture f;
  std::size_t clones = f.sessionClones();
  for (int i = 0; i < 10; ++i) {
    auto vm = f.claim(VMConfig({2, "us", true, "en_US"}));
    ASSERT_TRUE(vm) << i;
    ASSERT_EQ(f.run(f.pool->releaseResources(*vm)), true);
  }
  EXPECT_EQ(f.sessionClones(), clones);
  for (auto& attachment : f.network->attachments) EXPECT_TRUE(attachment->stopped);
  for (auto& machine : f.machines) EXPECT_EQ(machine->state(), VirtualMachineState::stopped);
  auto addresses = nlohmann::json::parse(readFile(f.dir / "macs" / "mac-pool.json").value());
  EXPECT_EQ(addresses.size(), 1u);  // one address, reused every time
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// A warm VM on another network never serves the session: a dedicated VM is
// booted (onColdBoot once) and, with automatic replenishment, the warm VM
// stays in the pool.
TEST(VMPool, ANetworkMismatchBootsADedicatedVMAndKeepsTheWarmOne) {
  VMPoolSettings settings;
  settings.automaticallyReplenishes = true;
  PoolFixture f(settings);
  ASSERT_FALSE(f.runVoid(f.pool->warmUp()));
  VMConfig bridged({2, "us", true, "en_US"});
  bridged.networkInterface = "eth9";
  int coldBoots = 0;
  ClaimRequest request{bridged};
  request.onColdBoot = [&] { ++coldBoots; };
  LogCapture log;
  auto vm = f.run(f.pool->claim(std::move(request)));
  ASSERT_TRUE(vm && *vm);
  EXPECT_EQ(coldBoots, 1);
  EXPECT_EQ((*vm)->bootedNetworkMode, "eth9");
  EXPECT_EQ(f.network->made.back(), "bridged:eth9");
  EXPECT_TRUE(log.contains("[VMPool] claim: profile network or renderer differs from pool \u2014 booting dedicated VM"));
  EXPECT_TRUE(f.pool->hasWarmVM());
  EXPECT_EQ(f.run(f.pool->releaseResources(**vm)), true);
  f.runVoid(f.pool->shutdown());
}

// A profile's LAN isolation and port allow-list hold on a bridged network
// too: the bridged uplink gets the same frame filter and both judgements.
TEST(VMPool, ABridgedSessionIsFilteredLikeAnySession) {
  PoolFixture f;
  VMConfig bridged({2, "us", true, "en_US"});
  bridged.networkInterface = "eth9";
  bridged.isolateFromLAN = true;
  bridged.allowedPorts = "443";
  auto vm = f.run(f.pool->claim(ClaimRequest{bridged}));
  ASSERT_TRUE(vm && *vm);
  ASSERT_EQ(f.network->made.back(), "bridged:eth9");
  EXPECT_TRUE(f.network->attachments.back()->isolated);
  EXPECT_TRUE(f.network->attachments.back()->portList);
  EXPECT_EQ(f.run(f.pool->releaseResources(**vm)), true);
  f.runVoid(f.pool->shutdown());
}

}  // namespace
}  // namespace halcyte
