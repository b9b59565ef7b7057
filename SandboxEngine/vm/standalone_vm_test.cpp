// The standalone machines: their state tables on a scripted machine, the
// saved state and the disk frozen with it, and a save and restore of the
// simulated guest on the loopback machine.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/descriptor_io.h"
#include "Platform/settings/user_defaults.h"
#include "Platform/vm/qemu_machine.h"
#include "SandboxEngine/base/sandbox_error.h"
#include "SandboxEngine/image/linux_image_manager.h"
#include "SandboxEngine/pool/linux_sandbox_vm.h"
#include "SandboxEngine/pool/sandbox_vm.h"
#include "testing/busybox_guest.h"
#include "testing/fake_main_executor.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using State = StandaloneVM::State;

// A file that cannot be opened reads as an empty string, so a comparison with expected contents
// fails instead of throwing.
std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(file)), {});
}

// Opening truncates, so this replaces the whole file; the tests use that to play a guest's disk
// writes and to damage saved files.
void writeFile(const fs::path& path, const std::string& bytes) { std::ofstream(path, std::ios::binary) << bytes; }

// Obeys every verb at once, unless told to fail one; the test plays the guest.
class ScriptedMachine final : public VirtualMachine {
 public:
  explicit ScriptedMachine(MainExecutor& executor) : executor_(executor) {}

  VirtualMachineState state() const override { return state_; }
  void start(Completion done) override { verb("start", VirtualMachineState::running, std::move(done)); }
  void pause(Completion done) override { verb("pause", VirtualMachineState::paused, std::move(done)); }
  void resume(Completion done) override { verb("resume", VirtualMachineState::running, std::move(done)); }
  void stop(Completion done) override { verb("stop", VirtualMachineState::stopped, std::move(done)); }
  void saveState(int stateFile, Completion done) override {
    // The bytes go out before the verb completes, as the caller may use the file as soon as `done`
    // runs. A machine told to fail this verb writes nothing.
    if (failing != "saveState") writeAll(stateFile, "machine state");
    verb("saveState", VirtualMachineState::paused, std::move(done));
  }
  void restoreState(int stateFile, Completion done) override {
    char buffer[64];
    ssize_t n = ::read(stateFile, buffer, sizeof buffer);
    // A failed read gives -1, which must not become a huge length; it counts as an empty state.
    restoredFrom = std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0);
    verb("restoreState", VirtualMachineState::paused, std::move(done));
  }
  Result<void, VirtualMachineFailure> requestStop() override {
    // Only records the request: the state stays, as a guest may take its time or ignore it. The
    // test ends the guest itself with guestPowersOff().
    calls.push_back("requestStop");
    return {};
  }
  Result<void, VirtualMachineFailure> setMemoryBalloonTarget(std::uint64_t) override { return {}; }
  std::uint64_t memoryBalloonTarget() const override { return 0; }
  SocketDevice* socketDevice() override { return nullptr; }

  // Calls the stop handler directly and not through the executor, so its effects can be checked as
  // soon as this returns.
  void guestPowersOff() {
    state_ = VirtualMachineState::stopped;
    guestDidStop_();
  }
  void crashes() {
    state_ = VirtualMachineState::error;
    stoppedWithError_({VirtualMachineError::processEnded, "crashed"});
  }

  std::vector<std::string> calls;
  std::string failing;  // the verb that fails
  std::string restoredFrom;

 private:
  // The call is recorded and the state changes at once, but the completion waits in the executor,
  // so a test must run the executor to see the result. A refused verb is recorded too and leaves
  // the state alone.
  void verb(const std::string& name, VirtualMachineState next, Completion done) {
    calls.push_back(name);
    Result<void, VirtualMachineFailure> result;
    if (failing == name) {
      result = fail(VirtualMachineFailure{VirtualMachineError::controlFailed, name + " refused"});
    } else {
      state_ = next;
    }
    executor_.post([done = std::move(done), result] { done(result); });
  }

  MainExecutor& executor_;
  VirtualMachineState state_ = VirtualMachineState::stopped;
};

class StandaloneVMTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A Linux base image as LinuxImageManager recognises one.
    writeFile(storage / "linux-base.img", "base disk");
    writeFile(storage / "vmlinuz", "kernel");
    writeFile(storage / "initrd", "initrd");
    writeFile(storage / "image-version", LinuxImageManager::imageVersion);
  }

  // The clone starts as the base's bytes; a copy stands in for a reflink.
  static DiskCloner copyingCloner() {
    return [](const fs::path& base, const fs::path& destination)
               -> Result<VirtualMachineConfiguration::DiskFormat, std::string> {
      // Without options copy_file throws if the destination exists, so this cloner never
      // overwrites a clone.
      fs::copy_file(base, destination);
      return VirtualMachineConfiguration::DiskFormat::raw;
    };
  }

  std::unique_ptr<LinuxSandboxVM> linuxVM(std::optional<fs::path> persistAt = std::nullopt, int consoleSink = -1) {
    LinuxSandboxVMEnvironment environment;
    environment.builtInNAT = false;
    if (consoleSink >= 0) environment.consoleSink = consoleSink;
    environment.cloner = copyingCloner();
    environment.defaults = &defaults;
    // Keeps the configuration and the machine of each call, so after prepare() the last entries of
    // both vectors belong to the newest machine. The lambda captures the fixture, which outlives
    // the machines that a test body makes.
    environment.makeMachine = [this](VirtualMachineConfiguration configuration)
        -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      configurations.push_back(configuration);
      machines.push_back(std::make_shared<ScriptedMachine>(executor));
      if (!nextFailing.empty()) machines.back()->failing = std::exchange(nextFailing, "");
      return std::shared_ptr<VirtualMachine>(machines.back());
    };
    VMConfig config({2, "us", true, "en_US"});
    return std::make_unique<LinuxSandboxVM>(executor, config, storage.path(), persistAt, std::move(environment));
  }

  // Runs `task` to its end; the exception it threw, if any.
  std::exception_ptr run(Task<void> task) {
    bool finished = false;
    std::exception_ptr error;
    spawn(std::move(task), [&](std::exception_ptr thrown) {
      error = thrown;
      finished = true;
    });
    EXPECT_TRUE(testing::waitUntil([&] {
      executor.advance(10ms);
      return finished;
    }));
    return error;
  }

  // No error gives an empty string, so comparing with an expected message also fails when nothing
  // was thrown.
  static std::string message(std::exception_ptr error) {
    try {
      if (error) std::rethrow_exception(error);
    } catch (const SandboxError& e) {
      return e.description();
    } catch (const std::exception& e) {
      return e.what();
    }
    return "";
  }

  // Declared first and so destroyed last: the scripted machines below keep a reference to it.
  testing::FakeMainExecutor executor;
  testing::TempDir storage;
  // Its path comes from storage, which must therefore be declared before it.
  UserDefaults defaults{storage / "defaults.json"};
  std::vector<VirtualMachineConfiguration> configurations;
  std::vector<std::shared_ptr<ScriptedMachine>> machines;
  std::string nextFailing;
};

TEST(StandaloneVMState, RawValuesRoundTripAndNothingElseParses) {
  for (State state : {State::created, State::starting, State::running, State::stopped, State::error})
    EXPECT_EQ(StandaloneVM::stateFromRawValue(StandaloneVM::rawValue(state)), state);
  // Parsing is exact: a capital letter or a trailing space is enough to refuse the text, and
  // "paused" is a state of the machine underneath but not one of these.
  for (const char* text : {"", "Running", "paused", "running "}) EXPECT_FALSE(StandaloneVM::stateFromRawValue(text));
}

// The cases get one step further each time: a missing file, then files that are present with
// unreadable metadata, then a complete image that is refused for its hardware. The second half
// checks an object that was never prepared.
TEST_F(StandaloneVMTest, MacOSGuestChecksItsBaseImageThenRefusesBeforeAnyClone) {
  VMConfig config({4, "us", true, "en_US"});
  // 6656 MiB is deliberately not a whole number of GiB, so the status line below shows the
  // truncation to mem=6GB.
  config.memorySize = 6656ull << 20;  // 6.5 GiB
  BaseImageMetadata metadata("model", "identity", "15.0");
  struct Case {
    const char* name;
    std::vector<std::string> files;
    std::string metadataText;
    SandboxError::Code expected;
  } cases[] = {
      {"no auxiliary storage", {"base.img", "base.json"}, metadata.toJSON(), SandboxError::Code::baseImageNotFound},
      {"metadata that does not decode", {"base.img", "base-aux.img", "base.json"}, "{\"hardwareModelData\": 3}",
       SandboxError::Code::corruptMetadata},
      {"complete", {"base.img", "base-aux.img", "base.json"}, metadata.toJSON(), SandboxError::Code::unsupportedHardware},
  };
  for (const auto& c : cases) {
    testing::TempDir base;
    // The metadata file alone gets real text; for the others it is enough that they exist.
    for (auto& name : c.files) writeFile(base / name, name == "base.json" ? c.metadataText : "x");
    SandboxVM vm(executor, config, base.path(), base / "clone.img");
    try {
      vm.prepare();
      ADD_FAILURE() << c.name << ": prepared";
    } catch (const SandboxError& error) {
      EXPECT_EQ(error.code(), c.expected) << c.name;
    }
    // The clone would lie at this path, so its absence shows that the refusal came before any
    // copying.
    EXPECT_FALSE(fs::exists(vm.ephemeralDisk().ephemeralURL())) << c.name << ": no clone";
    EXPECT_FALSE(vm.vm());
  }

  SandboxVM vm(executor, config, storage.path(), std::nullopt);
  // This overload returns a task and reports the missing machine by throwing; the one below takes
  // a completion and reports the same error through it.
  EXPECT_EQ(message(run(vm.start())), "Failed to start virtual machine: VM not prepared. Call prepare() first.");
  std::exception_ptr completed;
  vm.start([&](std::exception_ptr error) { completed = error; });
  // start() posts the error when there is no machine, so `completed` is still null until the
  // executor runs.
  executor.runPending();
  EXPECT_EQ(message(completed), "Failed to start virtual machine: VM not prepared. Call prepare() first.");
  EXPECT_EQ(vm.state(), State::created);
  EXPECT_EQ(vm.statusDescription(), "[created] cpus=4 mem=6GB");
  vm.requestShutdown();
  // Without a machine both ways of stopping succeed, teardown() may be repeated, and the object
  // ends as stopped although it never ran.
  EXPECT_FALSE(run(vm.forceStop()));
  EXPECT_FALSE(run(vm.teardown()));
  EXPECT_FALSE(run(vm.teardown()));
  EXPECT_EQ(vm.state(), State::stopped);
}

TEST_F(StandaloneVMTest, LinuxGuestPreparesOneConsoleAndMirrorsItsBytes) {
  {
    // The directory holds none of the base image files, so prepare() must throw and leave no clone
    // behind.
    testing::TempDir empty;
    LinuxSandboxVMEnvironment environment;
    environment.builtInNAT = false;
    environment.defaults = &defaults;
    environment.makeMachine = [](VirtualMachineConfiguration) -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      return fail(VirtualMachineFailure{VirtualMachineError::startFailed, "unused"});
    };
    LinuxSandboxVM vm(executor, VMConfig({2, "us", true, "en_US"}), empty.path(), std::nullopt, environment);
    EXPECT_THROW(vm.prepare(), SandboxError);
    EXPECT_FALSE(fs::exists(vm.ephemeralDisk().ephemeralURL()));
  }

  int sink[2];
  ASSERT_EQ(::pipe2(sink, O_CLOEXEC), 0);
  UniqueFd sinkRead(sink[0]), sinkWrite(sink[1]);
  // No persistent path is given, which makes the clone a throw-away one; teardown() has to delete
  // it at the end of this test.
  auto vm = linuxVM(std::nullopt, sinkWrite.get());
  vm->prepare();
  ASSERT_EQ(configurations.size(), 1u);
  const auto& hardware = configurations[0];
  ASSERT_EQ(hardware.serialPorts.size(), 1u);
  EXPECT_FALSE(hardware.socketDevice);
  EXPECT_TRUE(hardware.directoryShares.empty());
  EXPECT_EQ(readFile(vm->ephemeralDisk().ephemeralURL()), "base disk");

  // What the guest writes on its console reaches the sink byte for byte.
  const std::string bytes("boot\xff\xfe\x00 \x1b[0m\r\n", 12);
  // The test plays the guest by writing to the port's output descriptor. The 12 bytes include a
  // zero and two that are not valid UTF-8, so a mirror that treated them as text would lose or
  // change some.
  ASSERT_TRUE(writeAll(hardware.serialPorts[0].guestOutput, bytes));
  std::string seen;
  ASSERT_TRUE(testing::waitUntil([&] {
    char buffer[64];
    ssize_t n = ::read(sinkRead.get(), buffer, sizeof buffer);
    // One write may arrive in several pieces, so they are collected until the full length is
    // there.
    if (n > 0) seen.append(buffer, static_cast<std::size_t>(n));
    return seen.size() >= bytes.size();
  }));
  EXPECT_EQ(seen, bytes);
  EXPECT_FALSE(run(vm->teardown()));
  EXPECT_FALSE(fs::exists(vm->ephemeralDisk().ephemeralURL())) << "a throw-away clone goes";
  EXPECT_EQ(vm->state(), State::stopped);
}

// Walks one machine through its states in order, each step relying on the state the last one left,
// then looks at stops that come from the guest.
TEST_F(StandaloneVMTest, LinuxGuestStateTable) {
  auto vm = linuxVM(storage / "clone.img");
  // Restoring needs a prepared object too, and the refusal leaves the state at created.
  EXPECT_EQ(message(run(vm->restoreState())), "Failed to start virtual machine: VM not prepared.");
  EXPECT_EQ(vm->state(), State::created);
  EXPECT_EQ(vm->statusDescription(), "[linux/created] cpus=2 mem=4GB");
  vm->prepare();
  auto& machine = *machines.back();
  int stops = 0;
  vm->setOnStopped([&](std::exception_ptr) { ++stops; });

  // Verbs that do nothing in the states they find.
  vm->requestShutdown();
  EXPECT_FALSE(run(vm->forceStop()));
  EXPECT_FALSE(run(vm->saveState()));
  // None of the three verbs may reach a machine that has not started.
  EXPECT_TRUE(machine.calls.empty());
  EXPECT_FALSE(vm->hasSavedState()) << "nothing to save before the start";

  // Starts out as an error because null means success here: the wait below ends only when the
  // completion has really run with no error.
  std::exception_ptr startError = std::make_exception_ptr(std::runtime_error("not called"));
  vm->start([&](std::exception_ptr error) { startError = error; });
  ASSERT_TRUE(testing::waitUntil([&] {
    executor.runPending();
    return !startError;
  }));
  EXPECT_EQ(vm->state(), State::running);
  // rfind with position 0 can match only at the very start, so this checks a prefix. The number of
  // diverged megabytes is left open.
  EXPECT_EQ(vm->statusDescription().rfind("[linux/running] cpus=2 mem=4GB, ", 0), 0u);
  EXPECT_NE(vm->statusDescription().find(" MB diverged from base"), std::string::npos);
  vm->requestShutdown();
  EXPECT_EQ(machine.calls.back(), "requestStop");

  // A refused pause throws and writes no state.
  machine.failing = "pause";
  EXPECT_EQ(message(run(vm->saveState())), "The virtual machine stopped responding to its controller. (pause refused)");
  EXPECT_FALSE(vm->hasSavedState());
  machine.failing = "stop";
  // run() returns the thrown error, so true means that the stop failed.
  EXPECT_TRUE(run(vm->forceStop()));
  EXPECT_EQ(vm->state(), State::running) << "a refused stop changes nothing";
  machine.failing.clear();
  EXPECT_FALSE(run(vm->forceStop()));
  EXPECT_EQ(vm->state(), State::stopped);
  EXPECT_EQ(stops, 0) << "only the machine's own stops call onStopped";
  EXPECT_FALSE(run(vm->teardown()));
  EXPECT_FALSE(run(vm->teardown()));
  EXPECT_EQ(stops, 0);
  EXPECT_TRUE(fs::exists(vm->ephemeralDisk().ephemeralURL())) << "a persistent clone stays";

  // The guest's own stops: the callbacks alone report them.
  for (bool crash : {false, true}) {
    auto other = linuxVM(storage / (crash ? "crash.img" : "off.img"));
    other->prepare();
    // Two levels are needed: an empty optional means that the handler was not called, while a null
    // exception inside it means a clean stop.
    std::optional<std::exception_ptr> stopped;
    other->setOnStopped([&](std::exception_ptr error) { stopped = error; });
    // An empty completion is allowed; start() checks it before the call.
    other->start(nullptr);
    // Runs the start's completion, so the object is running before its guest ends.
    executor.runPending();
    if (crash) machines.back()->crashes(); else machines.back()->guestPowersOff();
    ASSERT_TRUE(stopped);
    EXPECT_EQ(static_cast<bool>(*stopped), crash);
    EXPECT_EQ(other->state(), crash ? State::error : State::stopped);
    // The status line leaves the diverged size out in the error state, so it shows for the clean
    // stop and not for the crash.
    EXPECT_EQ(other->statusDescription().find("diverged") != std::string::npos, !crash);
  }
}

// A memory image fits only the disk contents of the same moment, so a save keeps a frozen copy of
// the disk beside the state. This test checks the pair when saved, replaced, restored and damaged.
TEST_F(StandaloneVMTest, ASavedStateComesBackOnlyWithTheDiskItWasSavedWith) {
  auto vm = linuxVM(storage / "clone.img");
  vm->prepare();
  vm->start(nullptr);
  executor.runPending();
  fs::path clone = vm->ephemeralDisk().ephemeralURL();
  writeFile(clone, "disk as saved");
  ASSERT_FALSE(run(vm->saveState()));
  // The pause comes before the save so that the guest cannot write in between, and the resume lets
  // it go on afterwards.
  EXPECT_EQ(machines.back()->calls, (std::vector<std::string>{"start", "pause", "saveState", "resume"}));
  EXPECT_TRUE(vm->hasSavedState());
  // The file holds the guest's memory, so only the owner may read or write it.
  EXPECT_EQ(fs::status(storage / "linux-vm.state").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  writeFile(clone, "disk after the save");
  // A second save replaces the pair, and the first frozen disk goes.
  ASSERT_FALSE(run(vm->saveState()));
  ASSERT_FALSE(run(vm->saveState()));
  auto frozenDisks = [&] {
    std::vector<fs::path> found;
    for (auto& entry : fs::directory_iterator(storage.path()))
      if (entry.path().extension() == ".disk") found.push_back(entry.path());
    return found;
  };
  // Three saves have run by now, and one frozen disk is left: each save removes the one it
  // replaces.
  ASSERT_EQ(frozenDisks().size(), 1u);
  EXPECT_EQ(readFile(frozenDisks()[0]), "disk after the save");
  // The clone moves on after the last save; the frozen copy must not follow, or the restore below
  // would be refused.
  writeFile(clone, "disk changed later");
  EXPECT_FALSE(run(vm->teardown()));

  // A new object restores onto a fresh clone of the frozen disk.
  auto restored = linuxVM(storage / "restored.img");
  restored->prepare();
  ASSERT_FALSE(run(restored->restoreState()));
  EXPECT_EQ(restored->state(), State::running);
  // There is no "start" in the list: a restored machine gets its state loaded and is then resumed,
  // so the guest does not boot.
  EXPECT_EQ(machines.back()->calls, (std::vector<std::string>{"restoreState", "resume"}));
  EXPECT_EQ(machines.back()->restoredFrom, "machine state");
  fs::path restoredDisk = configurations.back().blockDevices.at(0).path;
  // The machine runs on the new clone and not on the frozen file, which stays as it was saved and
  // can serve another restore.
  EXPECT_EQ(restoredDisk, storage / "restored.img");
  EXPECT_EQ(restored->configuration().blockDevices.at(0).path, restoredDisk);
  EXPECT_FALSE(run(restored->teardown()));

  // Refusals, before any machine starts.
  fs::path frozen = frozenDisks()[0];
  struct Case {
    const char* name;
    std::function<void()> damage;
    std::string expected;
  } cases[] = {
      {"frozen disk changed", [&] { writeFile(frozen, "scribbled"); },
       "The disk saved with the state has changed since it was saved."},
      {"frozen disk gone", [&] { fs::remove(frozen); }, "The disk saved with the state is missing."},
      {"state replaced", [&] { writeFile(storage / "linux-vm.state", "another machine"); },
       "The saved state has changed since it was saved."},
      {"no record", [&] { fs::remove(storage / "linux-vm.state.json"); },
       "The saved state has no record of the disk it was saved with."},
  };
  // The damage adds up, as no case repairs the one before. The frozen disk is still missing when
  // the state is replaced, yet the message is about the state, so the state must be checked before
  // the disk; the missing record must in turn be noticed before both.
  for (const auto& c : cases) {
    c.damage();
    auto refused = linuxVM(storage / "refused.img");
    refused->prepare();
    // Counted after prepare(), so the comparison below shows that the refused restore made no
    // further machine.
    std::size_t made = machines.size();
    EXPECT_EQ(message(run(refused->restoreState())), "Failed to start virtual machine: " + c.expected) << c.name;
    // The refusal comes after the restore has moved the state to starting, and it stays there
    // until teardown().
    EXPECT_EQ(refused->state(), State::starting) << c.name;
    EXPECT_EQ(machines.size(), made) << c.name;
    EXPECT_TRUE(machines.back()->calls.empty()) << c.name;
    EXPECT_FALSE(run(refused->teardown()));
  }
}

TEST_F(StandaloneVMTest, TheSimulatedGuestCountsOnAfterASaveAndARestore) {
  int sink[2];
  // Non-blocking, so that the loop that drains the pipe ends with -1 when it is empty instead of
  // hanging the test.
  ASSERT_EQ(::pipe2(sink, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd sinkRead(sink[0]), sinkWrite(sink[1]);
  std::string output;
  auto readUntil = [&](const std::string& text) {
    return testing::waitUntil([&] {
      // The reads happen between steps of the fake clock; without the advance, work waiting in the
      // executor would not run and no new output could come.
      executor.advance(5ms);
      char buffer[4096];
      ssize_t n;
      while ((n = ::read(sinkRead.get(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
      return output.find(text) != std::string::npos;
    });
  };
  auto make = [&](const std::string& clone) {
    LinuxSandboxVMEnvironment environment;
    environment.builtInNAT = false;
    environment.defaults = &defaults;
    environment.consoleSink = sinkWrite.get();
    environment.makeMachine = [this](VirtualMachineConfiguration configuration)
        -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      LoopbackMachineOptions options;
      options.guestProgram = testing::guestSimulatorPath();
      options.guestArguments = {"--run", "sim-count 20", "--run", "sim-bytes 68c328ff0a"};
      auto machine = LoopbackMachine::create(std::move(configuration), executor, options);
      if (!machine) return fail(machine.error());
      return std::shared_ptr<VirtualMachine>(std::move(machine).value());
    };
    return std::make_unique<LinuxSandboxVM>(executor, VMConfig({1, "us", true, "en_US"}), storage.path(),
                                            storage / clone, std::move(environment));
  };

  auto vm = make("first.img");
  vm->prepare();
  vm->start(nullptr);
  // The newline belongs to the text: without it "count 3" would also match the start of "count
  // 30".
  ASSERT_TRUE(readUntil("count 3\n"));
  // The byte c3 opens a two-byte UTF-8 sequence that 28 cannot continue, and ff is not valid
  // anywhere in UTF-8.
  EXPECT_NE(output.find("h\xc3\x28\xff\n"), std::string::npos) << "invalid UTF-8 passes unchanged";
  ASSERT_FALSE(run(vm->saveState()));
  // The count the saved memory holds.
  std::string state = readFile(storage / "linux-vm.state");
  // The file is exactly the header followed by the guest's memory, which the offset in the next
  // step relies on.
  ASSERT_EQ(state.size(), LoopbackMachine::kStateHeader.size() + LoopbackMachine::kGuestMemoryBytes);
  std::uint64_t saved;
  // The count lies 8 bytes into the guest's memory, behind the header. memcpy reads it without
  // needing an aligned address.
  std::memcpy(&saved, state.data() + LoopbackMachine::kStateHeader.size() + 8, sizeof saved);
  // With a saved count of 5 this waits for "count 7", which the guest can print only if it was
  // resumed after the save.
  ASSERT_TRUE(readUntil("count " + std::to_string(saved + 2) + "\n")) << "the saved guest goes on";
  EXPECT_FALSE(run(vm->teardown()));

  auto restored = make("second.img");
  restored->prepare();
  // Drops the first guest's output, so any count found from here on comes from the restored one.
  output.clear();
  ASSERT_FALSE(run(restored->restoreState()));
  ASSERT_TRUE(readUntil("count " + std::to_string(saved + 1) + "\n"));
  // The first "count" in the output must be the expected one. With 5 saved, output that begins
  // with "count 1" or "count 7" puts the two positions apart, or leaves the second one not found.
  EXPECT_EQ(output.find("count"), output.find("count " + std::to_string(saved + 1)))
      << "the first count after the restore follows the saved one:\n" << output;
  EXPECT_EQ(output.find("localhost login"), std::string::npos) << "a restored guest does not boot";
  EXPECT_FALSE(run(restored->teardown()));


  // A state file of something else: the machine refuses it and no guest runs.
  writeFile(storage / "foreign", "not a state");
  UniqueFd foreign(::open((storage / "foreign").c_str(), O_RDONLY | O_CLOEXEC));
  LoopbackMachineOptions options;
  options.guestProgram = testing::guestSimulatorPath();
  auto machine = LoopbackMachine::create({}, executor, options);
  ASSERT_TRUE(machine);
  // Empty until the completion has run, so a callback that never comes is told apart from a
  // refusal.
  std::optional<Result<void, VirtualMachineFailure>> outcome;
  (*machine)->restoreState(foreign.get(), [&](Result<void, VirtualMachineFailure> result) { outcome = result; });
  executor.runPending();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);
  EXPECT_EQ((*machine)->state(), VirtualMachineState::error);
  // With no guest process the identifier is -1.
  EXPECT_EQ((*machine)->guestProcessID(), -1);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// A real guest under TCG: the busybox guest installed as a small base image,
// counting on its console; saved, torn down and restored in a new object, it
// counts on instead of booting again.
TEST(LinuxSandboxVMOnQemu, ARestoredGuestCountsOn) {
  // A host without the tools skips the test rather than failing it.
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "QEMU cannot run here: qemu-system-x86 is not installed";
  if (::access("/usr/bin/passt", X_OK) != 0) GTEST_SKIP() << "passt is not installed";
  std::string why;
  auto kernel = testing::findKernel(why);
  if (!kernel) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;
  // The counter lives in a shell variable, so in guest memory alone: a fresh boot starts again at
  // 1, and only a restored memory image can go on from a higher number. It prints about five
  // counts a second.
  auto initramfs = testing::buildInitramfs(
      *kernel, why, {{"bin/on-boot", "#!/bin/busybox sh\ni=0\nwhile true; do i=$((i+1)); echo count-$i; sleep 0.2; done\n"}});
  if (!initramfs) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;

  testing::TempDir storage;
  fs::copy_file(kernel->kernel, storage / "vmlinuz");
  writeFile(storage / "initrd", *initramfs);
  {
    std::ofstream base(storage / "linux-base.img", std::ios::binary);
    // Seeking to 8388607 and writing one byte makes a file of exactly 8 MiB without writing the
    // rest. The enclosing block closes the file, and so flushes it, before it is cloned.
    base.seekp((8 << 20) - 1);
    base.put('\0');
  }
  writeFile(storage / "image-version", LinuxImageManager::imageVersion);
  UserDefaults defaults(storage / "defaults.json");
  // A real executor, since the guest is a real process that runs in real time; the waits below
  // therefore have limits in seconds.
  AsioMainExecutor executor;

  int sink[2];
  ASSERT_EQ(::pipe2(sink, O_CLOEXEC | O_NONBLOCK), 0);
  UniqueFd sinkRead(sink[0]), sinkWrite(sink[1]);
  std::string output;
  auto readUntil = [&](const std::function<bool()>& done, std::chrono::seconds limit) {
    return executor.runUntil(
        [&] {
          char buffer[4096];
          ssize_t n;
          while ((n = ::read(sinkRead.get(), buffer, sizeof buffer)) > 0) output.append(buffer, static_cast<std::size_t>(n));
          return done();
        },
        limit);
  };
  // The newest count in the output, or 0 before the first. The 6 skips "count-", and atoi stops at
  // the first character that is not a digit.
  auto lastCount = [&] {
    auto at = output.rfind("count-");
    return at == std::string::npos ? 0 : std::atoi(output.c_str() + at + 6);
  };
  auto make = [&](const std::string& clone) {
    LinuxSandboxVMEnvironment environment;
    environment.defaults = &defaults;
    environment.consoleSink = sinkWrite.get();
    environment.makeMachine = [&executor, &storage](VirtualMachineConfiguration configuration)
        -> Result<std::shared_ptr<VirtualMachine>, VirtualMachineFailure> {
      QemuMachineOptions options;
      // TCG emulates the processor in software, so the test needs no hardware virtualisation, but
      // the guest runs slowly; hence the generous limits.
      options.accelerator = QemuMachineOptions::Accelerator::tcg;
      options.socketRoot = storage.path();
      options.controlTimeLimit = 30s;
      auto machine = QemuMachine::create(std::move(configuration), executor, options);
      if (!machine) return fail(machine.error());
      return std::shared_ptr<VirtualMachine>(std::move(machine).value());
    };
    VMConfig config({1, "us", true, "en_US"});
    config.memorySize = 256ull << 20;
    return std::make_unique<LinuxSandboxVM>(executor, config, storage.path(), storage / clone, std::move(environment));
  };
  // Reports a thrown error as a test failure with its text, so callers need only check the
  // returned bool.
  auto runTask = [&](Task<void> task) {
    bool finished = false;
    std::exception_ptr error;
    spawn(std::move(task), [&](std::exception_ptr thrown) {
      error = thrown;
      finished = true;
    });
    EXPECT_TRUE(executor.runUntil([&] { return finished; }, 120s));
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
      }
    }
    return !error;
  };

  auto vm = make("first.img");
  vm->prepare();
  // Set when the completion runs; a null exception inside it is success.
  std::optional<std::exception_ptr> started;
  vm->start([&](std::exception_ptr error) { started = error; });
  ASSERT_TRUE(executor.runUntil([&] { return started.has_value(); }, 60s));
  ASSERT_FALSE(*started);
  ASSERT_TRUE(readUntil([&] { return lastCount() >= 3; }, 90s)) << output;
  ASSERT_TRUE(runTask(vm->saveState()));
  ASSERT_TRUE(readUntil([&] { return lastCount() >= 6; }, 30s)) << "the saved guest goes on:\n" << output;
  // Read before the teardown: these counts came after the save, so the restored guest knows
  // nothing of them and will repeat some.
  int countedBefore = lastCount();
  ASSERT_TRUE(runTask(vm->teardown()));

  auto restored = make("second.img");
  restored->prepare();
  output.clear();
  ASSERT_TRUE(runTask(restored->restoreState()));
  ASSERT_TRUE(readUntil([&] { return output.find("count-") != std::string::npos; }, 60s)) << output;
  int first = std::atoi(output.c_str() + output.find("count-") + 6);
  // At least 3 had been counted before the save, so a guest that goes on prints 4 or more, while a
  // rebooted one would print 1.
  EXPECT_GT(first, 3) << "the count goes on from the saved state:\n" << output;
  // The upper bound holds because the save came before countedBefore was read. With 4 saved and 6
  // seen by the teardown, the first count is 5, within the limit of 7.
  EXPECT_LE(first, countedBefore + 1) << output;
  EXPECT_EQ(output.find("Welcome to the boot test guest"), std::string::npos) << "a restored guest does not boot";
  ASSERT_TRUE(runTask(restored->teardown()));
}

}  // namespace
}  // namespace halcyte
