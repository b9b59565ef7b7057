// A real boot: QEMU (TCG) runs the distribution's kernel with a busybox
// initramfs built here, prints a login prompt on the virtio console, runs a
// typed command and powers off, all under a time limit.

#include <fcntl.h>
#include <poll.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

#include "Platform/core/asio_main_executor.h"
#include "Platform/core/paths.h"
#include "Platform/core/subprocess.h"
#include "Platform/vm/qemu_machine.h"
#include "Platform/vm/vsock_front_end_test_support.h"
#include "testing/busybox_guest.h"
#include "testing/console_reader.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

using testing::buildInitramfs;
using testing::findKernel;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The whole boot, from start to power-off. TCG boots this guest in about
// five seconds; the limit leaves room for a loaded CI machine.
constexpr auto kBootTimeLimit = 45s;

using testing::ConsoleReader;

TEST(QemuBoot, BootsARealKernelToALoginPromptRunsACommandAndPowersOff) {
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "QEMU cannot run here: qemu-system-x86 is not installed";
  std::string why;
  auto kernel = findKernel(why);
  if (!kernel) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;
  auto initramfs = buildInitramfs(*kernel, why);
  if (!initramfs) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;

  testing::TempDir dir;
  {
    std::ofstream out(dir / "initrd.cpio", std::ios::binary);
    out << *initramfs;
  }
  int in[2], out[2], net[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0, net), 0);
  UniqueFd guestInput(in[0]), hostInput(in[1]), hostOutput(out[0]), guestOutput(out[1]), switchEnd(net[0]), vmEnd(net[1]);

  VirtualMachineConfiguration configuration;
  configuration.memorySize = 256ull << 20;
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{kernel->kernel, dir / "initrd.cpio",
                                                                          "console=hvc0 quiet panic=-1"};
  configuration.networkDevices.push_back(
      {VirtualMachineConfiguration::FileHandleNetworkAttachment{vmEnd.get()}, std::nullopt});
  configuration.serialPorts.push_back({guestInput.get(), guestOutput.get()});
  configuration.memoryBalloon = true;
  configuration.entropy = true;
  fs::create_directories(dir / "ro");
  fs::create_directories(dir / "rw");
  std::ofstream(dir / "ro" / "hello.txt") << "from the host";
  configuration.directoryShares.push_back({"rotag", dir / "ro", true});
  configuration.directoryShares.push_back({"rwtag", dir / "rw", false});

  AsioMainExecutor executor;
  QemuMachineOptions options;
  // Tests always use TCG: a /dev/kvm in a CI container is no promise that
  // nested virtualization works.
  options.accelerator = QemuMachineOptions::Accelerator::tcg;
  options.socketRoot = dir.path();
  auto created = QemuMachine::create(configuration, executor, options);
  ASSERT_TRUE(created) << created.error().description();
  auto machine = std::move(created).value();
  ConsoleReader console(hostOutput.get());

  bool guestStopped = false;
  std::optional<VirtualMachineFailure> crashed;
  machine->setGuestDidStopHandler([&] { guestStopped = true; });
  machine->setStopWithErrorHandler([&](const VirtualMachineFailure& failure) { crashed = failure; });
  auto deadline = std::chrono::steady_clock::now() + kBootTimeLimit;

  std::optional<Result<void, VirtualMachineFailure>> started;
  machine->start([&](Result<void, VirtualMachineFailure> result) { started = result; });
  ASSERT_TRUE(executor.runUntil([&] { return started.has_value(); }, 20s));
  ASSERT_TRUE(*started) << started->error().description();
  guestOutput.reset();  // QEMU holds its own copy: the reader ends when QEMU does
  pid_t pid = machine->processID();
  auto privateDirectory = machine->privateDirectory();

  ASSERT_TRUE(console.waitFor("login:", deadline)) << console.text();
  ASSERT_TRUE(machine->setMemoryBalloonTarget(192ull << 20));
  std::string command = "echo marker-$((6*7))\n";
  ASSERT_EQ(::write(hostInput.get(), command.data(), command.size()), static_cast<ssize_t>(command.size()));
  ASSERT_TRUE(console.waitFor("marker-42", deadline)) << console.text();

  // The read-only share is 9p; the writable one virtiofs when virtiofsd can
  // serve it, else 9p as well.
  std::string mounts =
      "mount -t 9p -o trans=virtio,version=9p2000.L rotag /ro && cat /ro/hello.txt && echo; "
      "(mount -t virtiofs rwtag /rw 2>/dev/null || mount -t 9p -o trans=virtio,version=9p2000.L rwtag /rw) && "
      "echo from-guest > /rw/out.txt && echo shares-$((1+1))\n";
  ASSERT_EQ(::write(hostInput.get(), mounts.data(), mounts.size()), static_cast<ssize_t>(mounts.size()));
  ASSERT_TRUE(console.waitFor("shares-2", deadline)) << console.text();  // the console echoes input: wait for a computed marker
  EXPECT_NE(console.text().find("from the host"), std::string::npos) << console.text();
  std::ifstream written(dir / "rw" / "out.txt");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(written), {}), "from-guest\n");

  std::string powerOff = "poweroff -f\n";
  ASSERT_EQ(::write(hostInput.get(), powerOff.data(), powerOff.size()), static_cast<ssize_t>(powerOff.size()));
  ASSERT_TRUE(executor.runUntil([&] { return guestStopped || crashed.has_value(); },
                                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now())));
  EXPECT_FALSE(crashed.has_value()) << crashed->description();
  EXPECT_EQ(machine->state(), VirtualMachineState::stopped);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(fs::exists(privateDirectory));
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// "quit" over QMP ends a real QEMU at once; the machine reaps it and removes
// its private directory, with no guest-did-stop report.
TEST(QemuBoot, HardStopEndsARealMachine) {
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "QEMU cannot run here: qemu-system-x86 is not installed";
  std::string why;
  auto kernel = findKernel(why);
  if (!kernel) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;
  testing::TempDir dir;
  VirtualMachineConfiguration configuration;
  configuration.memorySize = 128ull << 20;
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{kernel->kernel, std::nullopt, "quiet"};
  AsioMainExecutor executor;
  QemuMachineOptions options;
  options.accelerator = QemuMachineOptions::Accelerator::tcg;
  options.socketRoot = dir.path();
  auto machine = std::move(QemuMachine::create(configuration, executor, options)).value();
  bool guestStopped = false;
  machine->setGuestDidStopHandler([&] { guestStopped = true; });

  std::optional<Result<void, VirtualMachineFailure>> started, stopped;
  machine->start([&](Result<void, VirtualMachineFailure> result) { started = result; });
  ASSERT_TRUE(executor.runUntil([&] { return started.has_value(); }, 20s));
  ASSERT_TRUE(*started) << started->error().description();
  pid_t pid = machine->processID();
  auto privateDirectory = machine->privateDirectory();
  machine->stop([&](Result<void, VirtualMachineFailure> result) { stopped = result; });
  ASSERT_TRUE(executor.runUntil([&] { return stopped.has_value(); }, 20s));
  EXPECT_TRUE(*stopped);
  EXPECT_EQ(machine->state(), VirtualMachineState::stopped);
  EXPECT_NE(::kill(pid, 0), 0);
  EXPECT_FALSE(fs::exists(privateDirectory));
  executor.runFor(20ms);
  EXPECT_FALSE(guestStopped);
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// Each thread of a process as the kernel sees it: name, state, where it
// waits and the system call it is in (number first), one line each. Names
// where a stalled guest console stops: in the guest (a vCPU running), in
// QEMU (its main loop in a call) or in a device process QEMU waits on.
std::string threadStates(const char* what, pid_t pid) {
  std::string out = std::string(what) + " " + std::to_string(pid) + ":\n";
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    auto field = [&](const char* name) {
      std::ifstream in(task.path() / name);
      std::string line;
      std::getline(in, line);
      return line;
    };
    std::string stat = field("stat");
    auto close = stat.rfind(')');
    std::string state = close == std::string::npos ? "?" : stat.substr(close + 2, 1);
    out += "  " + task.path().filename().string() + " " + field("comm") + " " + state + " wchan=" + field("wchan") +
           " syscall=" + field("syscall") + "\n";
  }
  return out;
}

std::string sha256(const std::string& data) {
  auto run = runSubprocess({"sha256sum"}, data, std::chrono::seconds(30));
  if (!run || !run->status.success()) return "sha256sum failed";
  return run->standardOutput.substr(0, 64);
}

// The user-space vsock device under a real guest driver: 16 MiB each way,
// checked by SHA-256, then power-off with the device gone.
TEST(QemuBoot, TheUserSpaceVsockDeviceCarriesStreamsBothWays) {
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "QEMU cannot run here: qemu-system-x86 is not installed";
  std::string why;
  auto kernel = findKernel(why);
  if (!kernel) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;
  auto tool = testing::buildVsockTool(why);
  if (!tool) GTEST_SKIP() << "QEMU cannot run the vsock guest here: " << why;
  auto initramfs = buildInitramfs(*kernel, why, {{"bin/vsock-tool", *tool}});
  if (!initramfs) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;
  // TCG moves the 32 MiB in well under a minute; the limit covers a loaded machine.
  constexpr auto timeLimit = 180s;
  constexpr std::size_t size = 16 << 20;

  testing::TempDir dir;
  std::ofstream(dir / "initrd.cpio", std::ios::binary) << *initramfs;
  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd guestInput(in[0]), hostInput(in[1]), hostOutput(out[0]), guestOutput(out[1]);
  VirtualMachineConfiguration configuration;
  configuration.memorySize = 256ull << 20;
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{kernel->kernel, dir / "initrd.cpio",
                                                                          "console=hvc0 quiet panic=-1"};
  configuration.serialPorts.push_back({guestInput.get(), guestOutput.get()});
  configuration.socketDevice = true;
  configuration.memoryBalloon = true;

  AsioMainExecutor executor;
  QemuMachineOptions options;
  options.accelerator = QemuMachineOptions::Accelerator::tcg;
  options.vsockBackend = QemuMachineOptions::VsockBackend::device;
  options.vsockDeviceProgram = testing::builtVsockDeviceProgram();
  options.socketRoot = dir.path();
  auto created = QemuMachine::create(configuration, executor, options);
  ASSERT_TRUE(created) << created.error().description();
  auto machine = std::move(created).value();
  ConsoleReader console(hostOutput.get());
  bool guestStopped = false;
  std::optional<VirtualMachineFailure> crashed;
  machine->setGuestDidStopHandler([&] { guestStopped = true; });
  machine->setStopWithErrorHandler([&](const VirtualMachineFailure& failure) { crashed = failure; });
  auto deadline = std::chrono::steady_clock::now() + timeLimit;
  std::optional<Result<void, VirtualMachineFailure>> started;
  machine->start([&](Result<void, VirtualMachineFailure> result) { started = result; });
  ASSERT_TRUE(executor.runUntil([&] { return started.has_value(); }, 20s));
  ASSERT_TRUE(*started) << started->error().description();
  guestOutput.reset();
  pid_t device = machine->vsockDeviceProcessID();
  ASSERT_GT(device, 0);
  auto states = [&] { return threadStates("QEMU", machine->processID()) + threadStates("vsock device", device); };
  auto type = [&](const std::string& line) {
    ASSERT_EQ(::write(hostInput.get(), line.data(), line.size()), static_cast<ssize_t>(line.size()));
  };
  // Under heavy load the guest has been seen to print its welcome line and
  // then nothing, every process idle: its prompt never reached the console
  // (none of it in the pipe, QEMU writing nothing). The shell is then waiting
  // for a line, so a command typed then still answers.
  ASSERT_TRUE(console.waitFor("Welcome", deadline)) << console.text() << "\n" << states();
  if (!console.waitFor("login:", std::min(deadline, std::chrono::steady_clock::now() + 30s))) {
    std::fprintf(stderr, "[QemuBoot] no login prompt 30 s after the welcome line; typing a command\n%s",
                 states().c_str());
    type("echo booted-$((4*5))\n");
    ASSERT_TRUE(console.waitFor("booted-20", deadline)) << console.text() << "\n" << states();
  }
  // Shared guest RAM still lets the balloon work.
  ASSERT_TRUE(machine->setMemoryBalloonTarget(224ull << 20));

  std::string data(size, '\0');
  std::uint64_t x = 0x9e3779b97f4a7c15ull;
  for (auto& c : data) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    c = static_cast<char>(x);
  }

  // Host to guest: the guest listens, hashes what arrives, prints the hash.
  type("(vsock-tool listen 7000 </dev/null | sha256sum) &\n");
  SocketDevice& sockets = *machine->socketDevice();
  UniqueFd toGuest;
  while (!toGuest && std::chrono::steady_clock::now() < deadline) {
    std::promise<Result<UniqueFd, SocketDeviceFailure>> done;
    sockets.connect(7000, [&](Result<UniqueFd, SocketDeviceFailure> c) { done.set_value(std::move(c)); });
    auto c = done.get_future().get();
    if (c) toGuest = std::move(c.value());
    else executor.runFor(100ms);  // the guest's listener is not up yet
  }
  ASSERT_TRUE(toGuest);
  auto writer = std::async(std::launch::async, [&] {
    std::size_t at = 0;
    while (at < data.size()) {
      ssize_t n = ::write(toGuest.get(), data.data() + at, data.size() - at);
      if (n <= 0) return at;
      at += static_cast<std::size_t>(n);
    }
    ::shutdown(toGuest.get(), SHUT_WR);
    return at;
  });
  std::string digest = sha256(data);
  ASSERT_TRUE(console.waitFor(digest + "  -", deadline)) << console.text() << "\n" << states();
  EXPECT_EQ(writer.get(), size);
  toGuest.reset();

  // Guest to host: the guest sends a file of its own and prints its hash.
  std::mutex mutex;
  std::string received;
  bool ended = false;
  std::thread reader;
  ASSERT_TRUE(sockets.setListener(7001, [&](UniqueFd c) {
    reader = std::thread([&, c = std::move(c)] {
      std::string all;
      char buffer[65536];
      ssize_t n;
      while ((n = ::read(c.get(), buffer, sizeof buffer)) > 0) all.append(buffer, static_cast<std::size_t>(n));
      std::lock_guard lock(mutex);
      received = std::move(all);
      ended = true;
    });
  }));
  type("head -c " + std::to_string(size) +
       " /dev/urandom > /d && sha256sum /d && vsock-tool connect 2 7001 < /d && echo sent-$((3*5))\n");
  ASSERT_TRUE(console.waitFor("sent-15", deadline)) << console.text() << "\n" << states();
  ASSERT_TRUE(testing::waitUntil([&] {
    std::lock_guard lock(mutex);
    return ended;
  }));
  reader.join();
  EXPECT_EQ(received.size(), size);
  EXPECT_NE(console.text().find(sha256(received) + "  /d"), std::string::npos) << console.text();

  type("poweroff -f\n");
  ASSERT_TRUE(executor.runUntil([&] { return guestStopped || crashed.has_value(); },
                                std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now())));
  EXPECT_FALSE(crashed.has_value()) << crashed->description();
  EXPECT_NE(::kill(device, 0), 0) << "the vsock device outlived its machine";
}

}  // namespace
}  // namespace halcyte

namespace halcyte {
namespace {

// QEMU's D-Bus display through QMP getfd and add_client: the handshake
// completes, the console's first scanout arrives, and a stop ends the
// connection with the process.
TEST(QemuBoot, TheDBusDisplayConnectsAndShowsTheConsole) {
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "QEMU cannot run here: qemu-system-x86 is not installed";
  std::string why;
  auto kernel = testing::findKernel(why);
  if (!kernel) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;
  testing::TempDir dir;
  VirtualMachineConfiguration configuration;
  configuration.memorySize = 128ull << 20;
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{kernel->kernel, std::nullopt, "quiet"};
  configuration.displays.push_back({640, 480, 0});
  AsioMainExecutor executor;
  QemuMachineOptions options;
  options.accelerator = QemuMachineOptions::Accelerator::tcg;
  options.socketRoot = dir.path();
  auto machine = std::move(QemuMachine::create(configuration, executor, options)).value();
  ASSERT_NE(machine->display(), nullptr);
  std::optional<Result<void, VirtualMachineFailure>> started, stopped;
  machine->start([&](Result<void, VirtualMachineFailure> result) { started = result; });
  ASSERT_TRUE(executor.runUntil([&] { return started.has_value(); }, 20s));
  ASSERT_TRUE(*started) << started->error().description();
  EXPECT_TRUE(executor.runUntil([&] { return machine->display()->connected(); }, 20s));
  EXPECT_TRUE(executor.runUntil([&] { return !machine->display()->frame().empty(); }, 20s));
  machine->stop([&](Result<void, VirtualMachineFailure> result) { stopped = result; });
  ASSERT_TRUE(executor.runUntil([&] { return stopped.has_value(); }, 20s));
  EXPECT_TRUE(executor.runUntil([&] { return !machine->displayClient()->threadRunning(); }, 10s));
  EXPECT_FALSE(machine->display()->connected());
}

}  // namespace
}  // namespace halcyte
