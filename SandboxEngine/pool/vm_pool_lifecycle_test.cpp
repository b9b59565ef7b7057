// The pool's timers and retirement in virtual time, on a scripted machine:
// the warm VM's pause, shutdown during a boot and with a warm VM, a VM that
// never stops, and the order in which resources come back.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

#include "Platform/core/log.h"
#include "Platform/core/paths.h"
#include "SandboxEngine/pool/vm_pool.h"
#include "testing/fake_host_settings.h"
#include "testing/fake_main_executor.h"
#include "testing/fake_vm_network.h"
#include "testing/pool_test_support.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;

// A machine that "boots" by printing a login prompt on its console and obeys
// the pool's verbs at once, except that it can be told never to stop.
class LifecycleMachine final : public VirtualMachine {
 public:
  explicit LifecycleMachine(VirtualMachineConfiguration configuration) : configuration_(std::move(configuration)) {}
  VirtualMachineState state() const override { return state_; }
  void start(Completion done) override {
    state_ = VirtualMachineState::running;
    const char prompt[] = "Welcome\nlocalhost login: ";
    (void)!::write(configuration_.serialPorts.at(0).guestOutput, prompt, sizeof prompt - 1);
    done({});
  }
  void pause(Completion done) override {
    ++pauses;
    state_ = VirtualMachineState::paused;
    done({});
  }
  void resume(Completion done) override {
    state_ = VirtualMachineState::running;
    done({});
  }
  Result<void, VirtualMachineFailure> requestStop() override { return {}; }
  void stop(Completion done) override {
    typed();  // the console closes once the VM has stopped
    ++stops;
    if (failedStops > 0) {
      --failedStops;
      return done(fail(VirtualMachineFailure{VirtualMachineError::controlFailed, "quit not answered"}));
    }
    if (!refusesToStop) state_ = VirtualMachineState::stopped;
    done({});
  }
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t bytes) override {
    balloon = bytes;
    return {};
  }
  std::uint64_t memoryBalloonTarget() const override { return balloon; }
  SocketDevice* socketDevice() override { return nullptr; }

  // What the pool typed on the console.
  std::string typed() {
    int fd = configuration_.serialPorts.at(0).guestInput;
    if (stops > 0) return typed_;
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
    char buffer[4096];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) typed_.append(buffer, std::size_t(n));
    return typed_;
  }
  void stopsAtLast() { state_ = VirtualMachineState::stopped; }

  bool refusesToStop = false;
  int failedStops = 0;  // so many stops fail before one succeeds
  int pauses = 0, stops = 0;
  std::uint64_t balloon = 0;

 private:
  VirtualMachineConfiguration configuration_;
  VirtualMachineState state_ = VirtualMachineState::stopped;
  std::string typed_;
};

// Logs its stop, so the test sees where it falls among the pool's own lines.
class LoggingAttachment final : public VMNetworkAttachment {
 public:
  int vmDescriptor() const override { return inner_.vmDescriptor(); }
  void activateFiltering() override {}
  void activatePortFiltering(const std::string&) override {}
  std::uint64_t packetCount() const override { return 0; }
  void stop() override { logLine("Test", "filter stopped"); }

 private:
  testing::FakeVMNetworkAttachment inner_;
};

class LoggingNetwork final : public VMNetworkProvider {
 public:
  bool hostNetworkAvailable() override { return true; }
  void prepareSwitch(bool, std::optional<std::uint8_t>) override {}
  std::shared_ptr<VMNetworkAttachment> switchAttachment(const std::string&) override {
    return std::make_shared<LoggingAttachment>();
  }
  std::shared_ptr<VMNetworkAttachment> privateAttachment(const std::string&) override { return nullptr; }
  std::shared_ptr<VMNetworkAttachment> bridgedAttachment(const std::string&, const std::string&) override {
    return nullptr;
  }
};

struct Lifecycle : ::testing::Test {
  testing::FakeMainExecutor executor;
  testing::TempDir dir;
  UserDefaults defaults{std::filesystem::path{}};
  testing::FakeHostSettings host;
  MACAddressPool macPool{dir / "macs"};
  std::vector<std::shared_ptr<LifecycleMachine>> machines;
  std::shared_ptr<VMPool> pool;

  void SetUp() override {
    machines.clear();
    ::setenv("TMPDIR", dir.path().c_str(), 1);
    auto storage = testing::writeBootableImage(dir.path());
    VMPoolEnvironment env{executor, defaults, host, macPool, std::make_shared<LoggingNetwork>()};
    env.makeMachine = [this](VirtualMachineConfiguration configuration)
        -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      auto machine = std::make_shared<LifecycleMachine>(std::move(configuration));
      machines.push_back(machine);
      return std::shared_ptr<VirtualMachine>(machine);
    };
    env.cloneDisk = testing::emptyFileCloner();
    env.freeBytes = [](const std::filesystem::path&) { return std::optional<std::uint64_t>(100ull << 30); };
    VMPoolSettings settings;
    settings.storageDir = storage;
    settings.experimentalGPU = false;
    pool = VMPool::create(VMConfig({2, "us", true, "en_US"}), settings, std::move(env));
  }

  // Moves virtual time in small steps while the console reader thread works,
  // until `done` holds (or a real-time guard passes).
  bool pumpUntil(const std::function<bool()>& done, MainExecutor::Duration step = 10ms) {
    return testing::waitUntil([&] {
      executor.advance(step);
      return done();
    });
  }
  bool warmUp() {
    bool finished = false;
    spawn(pool->warmUp(), [&](std::exception_ptr error) { finished = !error; });
    return pumpUntil([&] { return finished; });
  }
  std::optional<bool> release(const WarmVM& vm, MainExecutor::Duration step = 10ms) {
    std::optional<bool> result;
    spawn(pool->releaseResources(vm), [&](std::optional<bool> value, std::exception_ptr) { result = value; });
    pumpUntil([&] { return result.has_value(); }, step);
    return result;
  }
};

TEST_F(Lifecycle, TheWarmVMIsPausedOnceThirtySecondsAfterWarmUp) {
  ASSERT_TRUE(warmUp());
  LogCapture log;
  executor.advance(29s);
  EXPECT_EQ(machines[0]->pauses, 0);
  executor.advance(1s);
  EXPECT_EQ(machines[0]->pauses, 1);
  EXPECT_TRUE(log.contains("[VMPool] Pre-warmed VM suspended to save CPU"));
  executor.advance(60s);
  EXPECT_EQ(machines[0]->pauses, 1);
}

// A shutdown that arrives while the warm-up boots retires the new VM.
TEST_F(Lifecycle, ShutdownDuringTheWarmUpBootRetiresTheVM) {
  bool warmed = false;
  spawn(pool->warmUp(), [&](std::exception_ptr) { warmed = true; });
  executor.runPending();  // the boot is now waiting for its prompt
  bool shut = false;
  spawn(pool->shutdown(), [&](std::exception_ptr) { shut = true; });
  ASSERT_TRUE(pumpUntil([&] { return warmed && shut; }));
  EXPECT_FALSE(pool->hasWarmVM());
  ASSERT_EQ(machines.size(), 1u);
  EXPECT_EQ(machines[0]->state(), VirtualMachineState::stopped);
  bool again = false;
  spawn(pool->warmUp(), [&](std::exception_ptr) { again = true; });
  executor.runPending();
  EXPECT_TRUE(again);
  EXPECT_EQ(machines.size(), 1u);  // nothing boots after shutdown
}

TEST_F(Lifecycle, ShutdownReturnsTheLeaseOfARunningWarmVMOnly) {
  ASSERT_TRUE(warmUp());
  auto machine = machines[0];
  bool shut = false;
  spawn(pool->shutdown(), [&](std::exception_ptr) { shut = true; });
  ASSERT_TRUE(pumpUntil([&] { return shut; }));
  EXPECT_NE(machine->typed().find("udhcpc -R -i eth0 2>/dev/null\n"), std::string::npos);
  EXPECT_FALSE(pool->hasWarmVM());

  // A paused warm VM gets no such line.
  TearDown();
  SetUp();
  ASSERT_TRUE(warmUp());
  executor.advance(30s);  // paused by the timer
  ASSERT_EQ(machines[0]->state(), VirtualMachineState::paused);
  shut = false;
  spawn(pool->shutdown(), [&](std::exception_ptr) { shut = true; });
  ASSERT_TRUE(pumpUntil([&] { return shut; }));
  EXPECT_EQ(machines[0]->typed().find("udhcpc"), std::string::npos);
}

// A VM that will not stop keeps its resources: release answers false at the
// limit, and the cleanup completes once the VM does stop.
TEST_F(Lifecycle, AVMThatNeverStopsKeepsItsResourcesUntilItDoes) {
  ASSERT_TRUE(warmUp());
  auto vm = *pool->currentWarmVM();
  machines[0]->refusesToStop = true;
  LogCapture log;
  auto released = release(vm, 1s);
  ASSERT_TRUE(released);
  EXPECT_FALSE(*released);
  EXPECT_TRUE(log.contains("[VMPool] Cleanup timed out; owner will reap after VM stops"));
  EXPECT_FALSE(vm.resourcesReleased());
  EXPECT_EQ(machines[0]->stops, 1);  // asked once, never again
  EXPECT_TRUE(std::filesystem::exists(vm.ephemeralDisk->ephemeralURL()));

  machines[0]->stopsAtLast();
  ASSERT_TRUE(pumpUntil([&] { return vm.resourcesReleased(); }));
  EXPECT_FALSE(std::filesystem::exists(vm.ephemeralDisk->ephemeralURL()));
}

// A stop that fails is asked again; after the last refused attempt the VM's
// process is ended, and only then do its resources go back. A process that
// cannot be ended keeps every one of them until it does stop.
TEST_F(Lifecycle, AVMThatRefusesToStopIsEndedBeforeItsResourcesGoBack) {
  struct Case {
    const char* name;
    int failures;
    int stops;  // the forced stop included
    bool released;
  } cases[] = {{"a stop refused once", 1, 2, true},
               {"three stops refused, then the process ended", 3, 4, true},
               {"not even the forced stop ends it", 100, 4, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    ASSERT_TRUE(warmUp());
    auto vm = *pool->currentWarmVM();
    machines[0]->failedStops = c.failures;
    LogCapture log;
    auto released = release(vm, 100ms);
    ASSERT_TRUE(released);
    EXPECT_EQ(*released, c.released);
    EXPECT_EQ(machines[0]->stops, c.stops);
    EXPECT_EQ(machines[0]->state() == VirtualMachineState::stopped, c.released);
    EXPECT_TRUE(log.contains("[VMPool] Stop failed; retaining ownership: "));
    EXPECT_EQ(log.contains("[VMPool] Stop failed 3 times; ending the VM's process"), c.failures >= 3);
    EXPECT_EQ(log.contains("[Test] filter stopped"), c.released);
    EXPECT_EQ(std::filesystem::exists(vm.ephemeralDisk->ephemeralURL()), !c.released);
    ASSERT_TRUE(vm.macAddress);
    auto address = macPool.claimSpecific(*vm.macAddress);
    EXPECT_EQ(bool(address), c.released) << "the MAC address is free only once the VM has stopped";
    if (address) macPool.release(*address);
    if (c.released) continue;
    EXPECT_TRUE(log.contains("[VMPool] The VM's process could not be ended; its resources stay held until it stops"));
    machines[0]->stopsAtLast();
    ASSERT_TRUE(pumpUntil([&] { return vm.resourcesReleased(); }));
    EXPECT_FALSE(std::filesystem::exists(vm.ephemeralDisk->ephemeralURL()));
    address = macPool.claimSpecific(*vm.macAddress);
    EXPECT_TRUE(address);
    if (address) macPool.release(*address);
  }
}

// Once stopped, the address goes back first, then the filter stops, then the
// console closes and the clone is deleted; a second release does nothing more.
TEST_F(Lifecycle, ResourcesComeBackInOrderExactlyOnce) {
  ASSERT_TRUE(warmUp());
  auto vm = *pool->currentWarmVM();
  LogCapture log;
  ASSERT_EQ(release(vm), true);
  auto text = log.text();
  auto mac = text.find("[MACPool] released: ");
  auto filter = text.find("[Test] filter stopped");
  ASSERT_NE(mac, std::string::npos);
  ASSERT_NE(filter, std::string::npos);
  EXPECT_LT(mac, filter);
  EXPECT_EQ(text.find("[Test] filter stopped", filter + 1), std::string::npos);
  EXPECT_FALSE(vm.console->inputWrite);
  EXPECT_FALSE(std::filesystem::exists(vm.ephemeralDisk->ephemeralURL()));
  EXPECT_EQ(release(vm), true);
  EXPECT_EQ(log.text(), text);  // the second release changed nothing
}

}  // namespace
}  // namespace halcyte
