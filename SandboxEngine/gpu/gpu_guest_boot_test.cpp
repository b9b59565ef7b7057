// A real guest on the paravirtual GPU: QEMU boots the distribution's kernel
// with its virtio-gpu modules; the driver probes the vhost-user GPU
// device served here, the framebuffer console draws, and a frame with
// content reaches an output observer through the real renderer
// (virglrenderer); a resize reaches the guest as a display change.
// Power-off leaves no QEMU, renderer or guest memory mapping behind.
//
// QEMU 7.2 realizes vhost-user-gpu-pci only with KVM (its vhost-user
// back-end helper needs ioeventfd, which TCG lacks there), so this test
// runs only where KVM is usable; QEMU shows that device's consoles only on an
// OpenGL display, which needs a DRM render node. Elsewhere it skips, saying so.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>

#include "Platform/core/asio_main_executor.h"
#include "Platform/vm/qemu_machine.h"
#include "SandboxEngine/gpu/macos27_gpu_session.h"
#include "SandboxEngine/gpu/macos27_renderer_client.h"
#include "SandboxEngine/gpu/renderer_launch_test_support.h"
#include "SandboxEngine/gpu/vhost_user_gpu_transport.h"
#include "testing/built_paths.h"
#include "testing/busybox_guest.h"
#include "testing/console_reader.h"
#include "testing/test_support.h"

namespace halcyte {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Session = MacOS27GPUSession;

// Boot, probe, a drawn console, a resize and the power-off on a loaded
// 2-core machine; the guest usually gets there in well under half of it.
constexpr auto kTimeLimit = 50s;

bool mapsGuestMemory() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find("memfd:mem") != std::string::npos) return true;
  return false;
}

TEST(GPUGuest, ARealGuestDrawsItsConsoleThroughTheDevice) {
  if (::access("/usr/bin/qemu-system-x86_64", X_OK) != 0) GTEST_SKIP() << "QEMU cannot run here: qemu-system-x86 is not installed";
  std::string why;
  auto kernel = testing::findKernel(why);
  if (!kernel) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;
  if (!QemuMachine::kvmUsable())
    GTEST_SKIP() << "QEMU cannot run this guest here: QEMU 7.2 serves vhost-user-gpu-pci only with KVM, "
                    "and this host has no usable /dev/kvm";
  if (!QemuMachine::renderNodeAvailable())
    GTEST_SKIP() << "QEMU cannot run this guest here: a vhost-user GPU needs an OpenGL display, "
                    "and this host has no DRM render node";
  auto initramfs = testing::buildInitramfs(*kernel, why, {}, {"virtio-gpu"});
  if (!initramfs) GTEST_SKIP() << "QEMU cannot boot a guest here: " << why;

  testing::TempDir dir;
  {
    std::ofstream out(dir / "initrd.cpio", std::ios::binary);
    out << *initramfs;
  }
  AsioMainExecutor executor;
  WorkerPool pool(2);
  pid_t renderer = -1;
  Session::Dependencies d;
  d.pool = &pool;
  d.processorOptions = {};
  d.connectRenderer = [&]() -> Result<Session::Renderer, GPUError> {
    RendererLaunch launch{built::kGpuRendererPath, {}, gpu_test::rendererEnvironment()};
    auto connected = MacOS27RendererClient::connect(launch, executor, pool);
    if (!connected) return fail(connected.error());
    std::shared_ptr<MacOS27RendererClient> client = *connected;
    renderer = client->rendererProcess();
    return Session::Renderer{rendererClientExchange(client, 9000ms), [client] { client->stop("GPU renderer stopped"); },
                             [client] { return client->isRunning(); }, [client] { client->stop(); }};
  };
  d.makeDevice = [](SerialQueue& queue, std::uint32_t scanouts) -> Result<Session::Dependencies::Device, GPUError> {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return fail(GPUError::device("socketpair"));
    auto link = std::make_shared<GPUDeviceLink>();
    auto qemuEnd = std::make_shared<UniqueFd>(pair[1]);
    return Session::Dependencies::Device{VhostUserGpuTransport::create(queue, UniqueFd(pair[0]), link),
                                         [qemuEnd, scanouts, link](VirtualMachineConfiguration& c) {
                                           c.gpuDevices.push_back({qemuEnd->get(), scanouts, link});
                                         }};
  };
  auto created = Session::create(1024, 768, 1, std::move(d));
  ASSERT_TRUE(created) << created.error().message;
  std::shared_ptr<Session> session = *created;
  auto output = session->outputSession(0, {});
  std::atomic<bool> drawn{false};
  output->observeFrames([&](std::shared_ptr<const GPUFrame> frame) {
    if (!frame) return;
    auto bytes = frame->bytes();
    if (std::any_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b != 0; })) drawn = true;
  });

  int in[2], out[2];
  ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  UniqueFd guestInput(in[0]), hostInput(in[1]), hostOutput(out[0]), guestOutput(out[1]);
  VirtualMachineConfiguration configuration;
  configuration.memorySize = 256ull << 20;
  configuration.bootLoader = VirtualMachineConfiguration::LinuxBootLoader{kernel->kernel, dir / "initrd.cpio",
                                                                          "console=hvc0 quiet panic=-1"};
  configuration.serialPorts.push_back({guestInput.get(), guestOutput.get()});
  session->addDevice(configuration);
  ASSERT_EQ(configuration.gpuDevices.size(), 1u);

  QemuMachineOptions options;
  options.accelerator = QemuMachineOptions::Accelerator::kvm;
  options.socketRoot = dir.path();
  auto machineMade = QemuMachine::create(configuration, executor, options);
  ASSERT_TRUE(machineMade) << machineMade.error().description();
  auto machine = std::move(machineMade).value();
  testing::ConsoleReader console(hostOutput.get());
  bool guestStopped = false;
  std::optional<VirtualMachineFailure> crashed;
  machine->setGuestDidStopHandler([&] { guestStopped = true; });
  machine->setStopWithErrorHandler([&](const VirtualMachineFailure& failure) { crashed = failure; });
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  auto left = [&] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  };

  std::optional<Result<void, VirtualMachineFailure>> started;
  machine->start([&](Result<void, VirtualMachineFailure> result) { started = result; });
  ASSERT_TRUE(executor.runUntil([&] { return started.has_value(); }, 20s));
  ASSERT_TRUE(*started) << started->error().description();
  guestOutput.reset();
  const pid_t qemu = machine->processID();
  ASSERT_TRUE(console.waitFor("login:", deadline)) << console.text();

  // The driver made the framebuffer; text on the framebuffer console is a frame with content.
  std::string draw =
      "for i in $(seq 100); do [ -e /dev/fb0 ] && break; sleep 0.1; done; "
      "[ -e /dev/fb0 ] && echo fb-$((2+3)); echo HALCYTE > /dev/tty1\n";
  ASSERT_EQ(::write(hostInput.get(), draw.data(), draw.size()), static_cast<ssize_t>(draw.size()));
  ASSERT_TRUE(console.waitFor("fb-5", deadline)) << console.text();
  EXPECT_TRUE(executor.runUntil([&] { return drawn.load(); }, left()));
  EXPECT_GT(session->deliveredFrameCount(), 0);

  // A resize reaches the guest as a display change (the console's UI info
  // over the D-Bus display): the driver re-reads the display information and
  // prefers the new mode.
  session->resizeDisplay(800, 600);
  std::string modes =
      "for i in $(seq 100); do [ \"$(head -n1 /sys/class/drm/card0-Virtual-1/modes)\" = 800x600 ] && break; "
      "sleep 0.1; done; echo mode-$(head -n1 /sys/class/drm/card0-Virtual-1/modes)-s$((1+1))\n";
  ASSERT_EQ(::write(hostInput.get(), modes.data(), modes.size()), static_cast<ssize_t>(modes.size()));
  ASSERT_TRUE(console.waitFor("-s2", deadline)) << console.text();
  EXPECT_NE(console.text().find("mode-800x600-s2"), std::string::npos) << console.text();

  std::string powerOff = "poweroff -f\n";
  ASSERT_EQ(::write(hostInput.get(), powerOff.data(), powerOff.size()), static_cast<ssize_t>(powerOff.size()));
  ASSERT_TRUE(executor.runUntil([&] { return guestStopped || crashed.has_value(); }, left()));
  EXPECT_FALSE(crashed.has_value()) << crashed->description();
  EXPECT_NE(::kill(qemu, 0), 0);

  // QEMU's end of the connection closed: the session stops itself.
  EXPECT_TRUE(executor.runUntil([&] { return !session->isRendererRunning(); }, left()));
  output.reset();
  session.reset();
  machine.reset();
  pool.stop();
  EXPECT_FALSE(mapsGuestMemory());
  EXPECT_TRUE(executor.runUntil([&] { return renderer > 0 && ::kill(renderer, 0) != 0; }, 5s));
}

}  // namespace
}  // namespace halcyte
