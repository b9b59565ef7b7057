/*
 * Drives a loopback machine, and the simulated guest process behind it, from boot through console,
 * vsock, network and display traffic to each way of ending. Start, pause and stop report through
 * completions and handlers that run while the test runs the executor, so a test sets a flag in the
 * callback and calls runUntil on it. Socket results are awaited with waitUntil or a future
 * instead, without running the executor. Process and directory checks look at the host itself, so
 * they do not depend on what the machine reports about its own state.
 */
#include "Platform/vm/loopback_machine.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>

#include "Platform/core/asio_main_executor.h"
#include "testing/loopback_vm_fixture.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using namespace std::chrono_literals;
using testing::LoopbackVM;

// Signal 0 delivers nothing and only checks that the process is there. A zombie still counts as
// existing, so false after a stop shows the child was reaped. The pid > 0 test matters because
// guestProcessID() gives -1 without a guest, and kill(-1, 0) would address every process it may
// signal.
bool processExists(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// Returns the one-letter state from /proc/<pid>/stat, or '?' when the file cannot be read. The
// process name stands in parentheses and may itself contain spaces or ')', so the search starts
// from the end: in "42 (a) b) T 1" the last ')' is at index 8 and the state at index 10.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), {});
  auto close = text.rfind(')');
  // The npos test has to come first: npos + 2 wraps round to 1, which could pass the size test and
  // return an unrelated character.
  return close == std::string::npos || close + 2 >= text.size() ? '?' : text[close + 2];
}

// Collects bytes until count is reached, since a stream read may return fewer than asked for. End
// of stream or an error ends the loop early and the result is cut to what arrived, so a caller
// comparing it with the expected text sees a mismatch.
std::string readExactlyFrom(int fd, std::size_t count) {
  std::string out(count, '\0');
  std::size_t done = 0;
  while (done < count) {
    ssize_t n = ::read(fd, out.data() + done, count - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

class LoopbackMachineTest : public ::testing::Test {
 protected:
  // Turns the asynchronous connect into a blocking call. The executor does not run during the
  // wait, so the completion may come from another thread; the mutex therefore covers both the
  // store and each look at the outcome.
  Result<UniqueFd, SocketDeviceFailure> hostConnect(LoopbackVM& vm, VsockPort port) {
    std::optional<Result<UniqueFd, SocketDeviceFailure>> outcome;
    std::mutex mutex;
    vm.socketDevice().connect(port, [&](Result<UniqueFd, SocketDeviceFailure> result) {
      std::lock_guard lock(mutex);
      outcome.emplace(std::move(result));
    });
    testing::waitUntil([&] {
      std::lock_guard lock(mutex);
      return outcome.has_value();
    });
    std::lock_guard lock(mutex);
    // A wait that ran out is reported as ioFailed, which keeps it apart from the connectionRefused
    // that tests expect: a connect that never completes cannot pass for a refusal.
    if (!outcome) return fail(SocketDeviceFailure{SocketDeviceError::ioFailed, "test: no completion"});
    return std::move(*outcome);
  }

  // A fixture member outlives the test body's locals, so each machine, which holds a reference to
  // the executor, is gone before it.
  AsioMainExecutor executor;
};

TEST_F(LoopbackMachineTest, BootsToALoginPromptRunsTypedLinesAndPowersOff) {
  LoopbackVM vm(executor);
  std::vector<VirtualMachineState> states;
  bool guestStopped = false;
  // Set before boot so that the starting state is recorded too; the exact comparison below also
  // fails on a repeated or additional state.
  vm.machine().setStateChangedHandler([&](VirtualMachineState state) { states.push_back(state); });
  vm.machine().setGuestDidStopHandler([&] { guestStopped = true; });

  ASSERT_TRUE(vm.boot());
  EXPECT_EQ(vm.machine().state(), VirtualMachineState::running);
  vm.type("echo marker-42");
  ASSERT_TRUE(vm.waitForConsole("marker-42\n"));
  vm.type("no-such-tool");
  ASSERT_TRUE(vm.waitForConsole("sh: no-such-tool: not found"));

  // Both values are copied while the guest runs, because guestProcessID() is -1 once it has ended.
  pid_t pid = vm.machine().guestProcessID();
  auto directory = vm.machine().socketDirectory();
  EXPECT_TRUE(std::filesystem::exists(directory / "vsock"));
  vm.type("poweroff");
  // The checks that follow run as soon as this handler has fired, so the state change, the reaping
  // and the directory removal must all come before the report.
  ASSERT_TRUE(executor.runUntil([&] { return guestStopped; }, 10s));
  EXPECT_EQ(vm.machine().state(), VirtualMachineState::stopped);
  EXPECT_EQ(states, (std::vector<VirtualMachineState>{VirtualMachineState::starting, VirtualMachineState::running,
                                                      VirtualMachineState::stopped}));
  EXPECT_FALSE(processExists(pid));  // reaped, not a zombie
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(LoopbackMachineTest, GuestConnectsToAHostListener) {
  LoopbackVM vm(executor);
  std::promise<UniqueFd> accepted;
  // The promise takes one value only; a second accepted connection would make set_value throw.
  ASSERT_TRUE(vm.socketDevice().setListener(5000, [&](UniqueFd fd) { accepted.set_value(std::move(fd)); }));
  ASSERT_TRUE(vm.boot());

  int channel = vm.guestConnect(5000);
  ASSERT_GT(channel, 0);
  auto future = accepted.get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  UniqueFd host = future.get();
  vm.guestSend(channel, "{\"type\":\"hello\"}");
  // The JSON text is 16 characters and guestSend ends it with a newline, which makes 17.
  EXPECT_EQ(readExactlyFrom(host.get(), 17), "{\"type\":\"hello\"}\n");
  ASSERT_EQ(::write(host.get(), "reply\n", 6), 6);
  EXPECT_TRUE(vm.waitForGuestReceived(channel, "reply\n"));
  host.reset();
  EXPECT_TRUE(vm.waitForGuestChannelClosed(channel));
}

TEST_F(LoopbackMachineTest, HostConnectsToAGuestPortAndIsRefusedWhereNothingListens) {
  LoopbackVM vm(executor);
  ASSERT_TRUE(vm.boot());
  ASSERT_TRUE(vm.guestListen(5008));

  // Port 5008 is already listening at this point, so the refusal is about port 5007 and not about
  // a guest that is not ready yet.
  auto refused = hostConnect(vm, 5007);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().error, SocketDeviceError::connectionRefused);

  auto connection = hostConnect(vm, 5008);
  ASSERT_TRUE(connection) << connection.error().detail;
  int channel = vm.waitForGuestAccepted(5008);
  ASSERT_GT(channel, 0);
  // The explicit length is needed because the data begins with a NUL byte; built from the bare
  // literal the string would be empty. The newline and 0xff check that the channel carries raw
  // bytes, not lines of text.
  const std::string binary("\x00\xff\n\x01", 4);
  ASSERT_EQ(::write(connection->get(), binary.data(), binary.size()), 4);
  EXPECT_TRUE(vm.waitForGuestReceived(channel, binary));
  vm.guestSendBytes(channel, "scroll");
  EXPECT_EQ(readExactlyFrom(connection->get(), 6), "scroll");
}

// Port 5000 carries a session's secrets: a second VM's guest must never reach
// the first VM's listener, and a host connection through one VM's device must
// never reach another VM's guest.
TEST_F(LoopbackMachineTest, TwoMachinesCannotReachEachOthersChannels) {
  LoopbackVM first(executor), second(executor);
  std::atomic<int> firstAccepted{0};
  ASSERT_TRUE(first.socketDevice().setListener(5000, [&](UniqueFd) { ++firstAccepted; }));
  ASSERT_TRUE(first.boot());
  ASSERT_TRUE(second.boot());
  ASSERT_TRUE(second.guestListen(5810));
  EXPECT_NE(first.machine().socketDirectory(), second.machine().socketDirectory());

  // Only the first machine has a listener on 5000, so the second guest gets -1. The next call
  // checks the other direction: 5810 is open in the second guest but is dialled through the first
  // device.
  EXPECT_EQ(second.guestConnect(5000), -1);
  auto crossed = hostConnect(first, 5810);
  ASSERT_FALSE(crossed);
  EXPECT_EQ(crossed.error().error, SocketDeviceError::connectionRefused);

  EXPECT_GT(first.guestConnect(5000), 0);  // the rightful guest still gets through
  EXPECT_TRUE(testing::waitUntil([&] { return firstAccepted.load() == 1; }));
}

TEST_F(LoopbackMachineTest, PauseStopsTheGuestAndResumeContinuesIt) {
  LoopbackVM vm(executor);
  ASSERT_TRUE(vm.boot());
  pid_t pid = vm.machine().guestProcessID();
  std::optional<bool> paused;
  vm.machine().pause([&](auto result) { paused = result.ok(); });
  ASSERT_TRUE(executor.runUntil([&] { return paused.has_value(); }, 10s));
  EXPECT_TRUE(*paused);
  EXPECT_EQ(vm.machine().state(), VirtualMachineState::paused);
  // A stop signal takes effect asynchronously, so the state is polled until the kernel shows 'T',
  // stopped by a signal.
  EXPECT_TRUE(testing::waitUntil([&] { return processState(pid) == 'T'; }));

  std::optional<bool> again;
  vm.machine().pause([&](auto result) { again = result.ok(); });
  ASSERT_TRUE(executor.runUntil([&] { return again.has_value(); }, 10s));
  EXPECT_FALSE(*again);  // not allowed while paused

  std::optional<bool> resumed;
  vm.machine().resume([&](auto result) { resumed = result.ok(); });
  ASSERT_TRUE(executor.runUntil([&] { return resumed.has_value(); }, 10s));
  vm.type("echo awake");
  EXPECT_TRUE(vm.waitForConsole("awake\n"));
}

// Every stop path reaps the process and removes the socket directory: a hard
// stop (also of a paused machine), a crash, and destroying the machine.
TEST_F(LoopbackMachineTest, EveryStopPathReapsTheGuestAndRemovesItsSockets) {
  {
    LoopbackVM vm(executor);
    ASSERT_TRUE(vm.boot());
    bool guestStopped = false;
    vm.machine().setGuestDidStopHandler([&] { guestStopped = true; });
    pid_t pid = vm.machine().guestProcessID();
    std::optional<bool> paused, stopped;
    vm.machine().pause([&](auto result) { paused = result.ok(); });
    // Stop is called before the executor has run again, so the completion of pause may still be
    // pending. The state must already read stopping when the call returns. A process halted by
    // SIGSTOP can still be ended by SIGKILL.
    vm.machine().stop([&](auto result) { stopped = result.ok(); });
    EXPECT_EQ(vm.machine().state(), VirtualMachineState::stopping);
    ASSERT_TRUE(executor.runUntil([&] { return stopped.has_value(); }, 10s));
    EXPECT_TRUE(*stopped);
    EXPECT_EQ(vm.machine().state(), VirtualMachineState::stopped);
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(std::filesystem::exists(vm.machine().socketDirectory()));
    // Gives a wrongly posted guest-stopped report time to arrive before the flag is checked.
    executor.runFor(20ms);
    EXPECT_FALSE(guestStopped);  // a hard stop is not the guest's doing
  }
  {
    LoopbackVM vm(executor);
    ASSERT_TRUE(vm.boot());
    std::optional<VirtualMachineFailure> crash;
    vm.machine().setStopWithErrorHandler([&](const VirtualMachineFailure& failure) { crash = failure; });
    pid_t pid = vm.machine().guestProcessID();
    vm.type("sim-exit 3");
    ASSERT_TRUE(executor.runUntil([&] { return crash.has_value(); }, 10s));
    // An exit with code 3 counts as a crash: it goes to the error handler and leaves the machine
    // in the error state, where a guest's own power-off leaves it stopped.
    EXPECT_EQ(crash->error, VirtualMachineError::processEnded);
    EXPECT_NE(crash->detail.find("exit code 3"), std::string::npos);
    EXPECT_EQ(vm.machine().state(), VirtualMachineState::error);
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(std::filesystem::exists(vm.machine().socketDirectory()));
  }
  {
    // The forced stop, for a machine whose stop was refused.
    LoopbackVM vm(executor);
    ASSERT_TRUE(vm.boot());
    pid_t pid = vm.machine().guestProcessID();
    std::optional<bool> ended;
    vm.machine().forceStop([&](auto result) { ended = result.ok(); });
    ASSERT_TRUE(executor.runUntil([&] { return ended.has_value(); }, 10s));
    EXPECT_TRUE(*ended);
    EXPECT_EQ(vm.machine().state(), VirtualMachineState::stopped);
    EXPECT_FALSE(processExists(pid));
    EXPECT_FALSE(std::filesystem::exists(vm.machine().socketDirectory()));
    // Without the reset the next runUntil would return at once with the first call's result.
    ended.reset();
    vm.machine().forceStop([&](auto result) { ended = result.ok(); });
    ASSERT_TRUE(executor.runUntil([&] { return ended.has_value(); }, 10s));
    EXPECT_FALSE(*ended) << "no process left to end";
  }
  pid_t pid;
  std::filesystem::path directory;
  {
    LoopbackVM vm(executor);
    ASSERT_TRUE(vm.boot());
    pid = vm.machine().guestProcessID();
    directory = vm.machine().socketDirectory();
  }
  // The executor has not run since the machine was destroyed, so the destructor itself must have
  // killed and reaped the guest before returning.
  EXPECT_FALSE(processExists(pid));
  EXPECT_FALSE(std::filesystem::exists(directory));
}

TEST_F(LoopbackMachineTest, RequestStopAsksTheGuestToPowerOff) {
  LoopbackVM vm(executor);
  ASSERT_TRUE(vm.boot());
  bool guestStopped = false;
  vm.machine().setGuestDidStopHandler([&] { guestStopped = true; });
  ASSERT_TRUE(vm.machine().requestStop());
  ASSERT_TRUE(executor.runUntil([&] { return guestStopped; }, 10s));
  EXPECT_TRUE(vm.waitForConsole("reboot: Power down"));
  EXPECT_FALSE(vm.machine().requestStop());  // no longer running
}

TEST_F(LoopbackMachineTest, NetworkFramesCrossTheDatagramSocketpair) {
  int pair[2];
  // Datagrams keep their boundaries, so one recv yields one whole frame.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd hostEnd(pair[0]), vmEnd(pair[1]);
  LoopbackVM::Options options;
  // The descriptor is only lent: vmEnd still owns it and, being declared before vm, closes it
  // after the machine has gone.
  options.networkDescriptors = {vmEnd.get()};
  LoopbackVM vm(executor, options);
  ASSERT_TRUE(vm.boot());

  // The space after the last \xff also ends the escape; an 'f' directly behind it would be read as
  // another hex digit.
  vm.guestSendFrame(0, "\xff\xff\xff\xff\xff\xff frame");
  char buffer[2048];
  ssize_t n = ::recv(hostEnd.get(), buffer, sizeof buffer, 0);
  // A failed recv returns -1, which is raised to 0 here; cast directly it would become a huge
  // string length.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(std::max<ssize_t>(n, 0))), "\xff\xff\xff\xff\xff\xff frame");
  ASSERT_EQ(::send(hostEnd.get(), "back", 4, 0), 4);
  // The guest prints the payload in hex: "back" is 62 61 63 6b.
  EXPECT_TRUE(vm.waitForConsole("sim: frame 0 6261636b\n"));
}

TEST_F(LoopbackMachineTest, AnInvalidConfigurationNeverStartsAProcess) {
  testing::TempDir root;
  VirtualMachineConfiguration configuration;
  configuration.cpuCount = 0;
  LoopbackMachineOptions options;
  options.guestProgram = testing::guestSimulatorPath();
  options.socketRoot = root.path();
  auto machine = LoopbackMachine::create(configuration, executor, options);
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().error, VirtualMachineError::invalidConfiguration);
  EXPECT_NE(machine.error().detail.find("cpuCount"), std::string::npos);
  // The root belongs to this test alone, so an empty one shows that the failed create left no
  // socket directory behind.
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

// The simulated guest has no GPU driver: loopback pools keep the software path.
TEST_F(LoopbackMachineTest, AParavirtualGPUIsRefused) {
  testing::TempDir root;
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  UniqueFd ours(pair[0]), theirs(pair[1]);
  VirtualMachineConfiguration configuration;
  configuration.gpuDevices.push_back({theirs.get(), 1, nullptr});
  LoopbackMachineOptions options;
  options.guestProgram = testing::guestSimulatorPath();
  options.socketRoot = root.path();
  auto machine = LoopbackMachine::create(configuration, executor, options);
  ASSERT_FALSE(machine);
  EXPECT_EQ(machine.error().error, VirtualMachineError::unsupported);
  EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

TEST_F(LoopbackMachineTest, BalloonTargetNeedsTheDeviceAndARunningMachine) {
  LoopbackVM vm(executor);
  // This machine has the balloon device but has not started, so the state alone causes the
  // failure. Further down, the plain machine is running without the device and fails with
  // unsupported instead.
  EXPECT_EQ(vm.machine().setMemoryBalloonTarget(256ull << 20).error().error, VirtualMachineError::invalidState);
  ASSERT_TRUE(vm.boot());
  ASSERT_TRUE(vm.machine().setMemoryBalloonTarget(256ull << 20));
  EXPECT_EQ(vm.machine().memoryBalloonTarget(), 256ull << 20);

  LoopbackVM::Options options;
  options.memoryBalloon = false;
  LoopbackVM plain(executor, options);
  ASSERT_TRUE(plain.boot());
  EXPECT_EQ(plain.machine().setMemoryBalloonTarget(1ull << 30).error().error, VirtualMachineError::unsupported);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// The fake display source: the guest draws a pattern, the host's input comes
// back as console events, and nothing of the channel outlives the machine.
TEST(LoopbackDisplayTest, GuestDrawsAndHostInputArrivesAsConsoleEvents) {
  AsioMainExecutor executor;
  testing::LoopbackVM::Options options;
  options.displays.push_back({64, 48, 0});
  // Held by pointer so the test can destroy the machine at a chosen moment while the executor is
  // still alive.
  auto vm = std::make_unique<testing::LoopbackVM>(executor, options);
  ASSERT_TRUE(vm->boot());
  GuestDisplay* display = vm->machine().display();
  ASSERT_NE(display, nullptr);
  std::vector<GuestDisplayRect> dirty;
  display->setFrameHandler([&](const GuestDisplayRect& rect) { dirty.push_back(rect); });
  vm->type("sim-draw 64 48 2 8");
  // Three reports are one for the full 64 by 48 frame and one for each of the two updates.
  ASSERT_TRUE(executor.runUntil([&] { return dirty.size() == 3; }, 10s));
  EXPECT_EQ(dirty[0], (GuestDisplayRect{0, 0, 64, 48}));
  EXPECT_EQ(dirty[1], (GuestDisplayRect{0, 0, 16, 16}));
  EXPECT_EQ(display->frame().pixels[0], 0xff20a040u);                       // an update's square
  // Pixels are stored row by row, 64 to a row: 5 * 64 + 40 is x 40, y 5, to the right of the
  // 16-pixel square and above row 8. The next check takes y 20, below the band.
  EXPECT_EQ(display->frame().pixels[std::size_t(5) * 64 + 40], 0xffc03030u);  // the band above row 8
  EXPECT_EQ(display->frame().pixels[std::size_t(20) * 64 + 40], 0xff2060c0u);

  display->pressKey(0x1e);
  // On a frame 64 wide the largest x is 63, so 100 arrives as 63 while y 10 is unchanged. Key 0x1e
  // appears on the console as decimal 30.
  display->movePointer(100, 10);  // kept inside the frame
  display->pressButton(GuestPointerButton::left);
  display->releaseKey(0x1e);
  // The release is sent last, so once its line is there the console copy taken next should hold
  // the earlier events as well.
  ASSERT_TRUE(vm->waitForConsole("sim: key release 30"));
  std::string console = vm->console();
  auto at = [&](const std::string& line) { return console.find(line); };
  // A missing line gives npos, the largest value, so it fails as the left side of its comparison.
  // The release line, never on the left, is already known to be present.
  EXPECT_LT(at("sim: key press 30"), at("sim: pointer 63 10"));
  EXPECT_LT(at("sim: pointer 63 10"), at("sim: button press 0"));
  EXPECT_LT(at("sim: button press 0"), at("sim: key release 30"));
  EXPECT_TRUE(vm->machine().loopbackDisplay()->readerRunning());
  // The display pointer belongs to the machine and must not be used after this.
  vm.reset();  // the machine joins the display's reader as it goes
}

}  // namespace
}  // namespace halcyte
